// Where the login launcher finds the program it starts. The launcher lives at
// <prefix>/libexec/kesh-volume/LoginItems/kesh-volume-launcher, so its own path
// with four components removed is the prefix; that prefix is the program's
// installation only when it holds the program's desktop entry, valid, and its
// executable.
#pragma once

#include <filesystem>
#include <optional>

#include "desktop/application_id.h"
#include "desktop/expected.h"

namespace kesh::launcher {

using kesh::kApplicationId;

// `launcher` with its last four components removed; none when `launcher` is
// not absolute or has fewer than four components below the root.
std::optional<std::filesystem::path> prefixOf(const std::filesystem::path& launcher);

// Reads desktop entries (the Desktop Entry Specification's key files).
class DesktopEntryReader {
 public:
  virtual ~DesktopEntryReader() = default;
  // Whether the existing file `entry` is a desktop entry of a launchable
  // application.
  virtual bool isApplicationEntry(const std::filesystem::path& entry) const = 0;
};

enum class BundleFault { noEntry, invalidEntry, noProgram, programNotExecutable };

// The program's executable, <prefix>/bin/kesh-volume, when `prefix` holds
// share/applications/<application id>.desktop as a valid application entry
// and that executable; otherwise the first thing missing.
Expected<std::filesystem::path, BundleFault> findProgram(const std::filesystem::path& prefix,
                                                         const DesktopEntryReader& entries);

}  // namespace kesh::launcher
