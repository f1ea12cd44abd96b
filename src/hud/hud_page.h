// The HUD page: reading its five resources from the data folder and composing
// them into the one page the web view loads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesh {

// The contents of `<dir>/<name>.<ext>` as UTF-8 text, or none when the file is
// missing, unreadable or not valid UTF-8.
std::optional<std::string> readResource(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& ext);

// The composed page, or none when any of the five resources is missing.
std::optional<std::string> composeHudPage(const std::filesystem::path& resourceDir);

// The fixed head of the page; it ends inside an opened script element.
extern const char* const kHudPageHead;

}  // namespace kesh
