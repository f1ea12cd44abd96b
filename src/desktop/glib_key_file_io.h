// Reading GLib key files the way the program's settings and autostart entries
// need it: a bounded read that never blocks and opens nothing but a regular
// file, telling an absent file from one that is there but is not a key file.
// Also moving an odd file aside so that nothing in it is lost, and the user's
// home folder as the XDG rules mean it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

namespace kesh::desktop {

// Far above any settings file or desktop entry; a larger file is not parsed.
inline constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

struct KeyFileRead {
  enum class Outcome { loaded, absent, unreadable };
  Outcome outcome = Outcome::absent;
  // Empty unless loaded; never null. Comments and translations are kept, so
  // the file can be written back whole.
  GKeyFilePtr keyFile;
};

// Follows symbolic links. Absent when nothing is at the path (a dangling link,
// or a folder on the way is a file); unreadable when something is there that
// is not a regular file (a FIFO, device, socket or folder: never opened),
// cannot be opened, is too large or does not parse as a key file.
KeyFileRead readKeyFile(const std::filesystem::path& file);

// Renames whatever is at `file` (a final link itself, not its target) to
// "<file>.<tag>-<UTC time>", or that name with "-2", "-3", ... when taken,
// never over anything. Nothing at `file` is success; a failure is its errno.
Expected<void, int> moveAside(const std::filesystem::path& file, std::string_view tag);

// $HOME when it is absolute, else the home folder of the user's account.
std::filesystem::path homeFolder();

}  // namespace kesh::desktop
