// The imported-scene file name rule.
#pragma once

#include "scenes/scene_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace kesh {

inline constexpr std::string_view kSceneExtension = ".html";
inline constexpr std::size_t kUuidTextLength = 36;
// Longest title the library writes, in UTF-8 bytes.
inline constexpr std::size_t kMaxTitleBytes = 180;

// The entry for `name`, or none when it is not an imported-scene file name (this
// includes names that are not UTF-8 or contain "/" or NUL).
std::optional<SceneEntry> parseSceneName(std::string_view name);

// A new id for `title`: a random lower-case UUID, "-", the title, ".html".
std::string makeSceneID(std::string_view title);

}  // namespace kesh
