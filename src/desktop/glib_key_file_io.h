// Reading GLib key files the way the program's settings and autostart entries
// need it: a bounded read that tells an absent file from one that is there but
// is not a key file. Also the user's home folder as the XDG rules mean it.
#pragma once

#include <cstddef>
#include <filesystem>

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

// Absent when nothing is at the path (or a folder on it is a file); unreadable
// when something is there that cannot be opened, is too large or does not
// parse as a key file.
KeyFileRead readKeyFile(const std::filesystem::path& file);

// $HOME when it is absolute, else the home folder of the user's account.
std::filesystem::path homeFolder();

}  // namespace kesh::desktop
