// Defaults in a GLib key file: each value under its own name in the group
// "Defaults". The file is read at every read and rewritten whole, atomically,
// at every change, so other groups, keys and comments in it survive. Anything
// at the path that cannot be read as a key file (a FIFO or a device node
// included, which are never opened) reads as empty and is moved aside (to
// "<name>.unreadable-<UTC time>", never over an existing file) before the
// first change is written, so nothing in it is lost.
//
// A symbolic link at the path (a dotfile manager's) is written through, the
// link kept, only when its target is a regular file of the user's that
// already holds the group "Defaults". Any other link and its target are left
// alone: from the first change on, the store keeps its values in memory for
// the rest of the run, and says so once.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/defaults.h"
#include "desktop/gobject_ptr.h"

namespace kesh {

class GLibKeyFileDefaults final : public Defaults {
 public:
  static constexpr const char* kGroup = "Defaults";

  explicit GLibKeyFileDefaults(std::filesystem::path file);

  // $XDG_CONFIG_HOME/kesh-volume/defaults.ini, with ~/.config when the
  // variable is unset, empty or relative.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const { return file_; }
  // Whether the values live in memory only, the file being a link not to follow.
  bool inMemoryOnly() const { return memory_ != nullptr; }

  bool readFlag(std::string_view key) const override;
  Expected<void, DefaultsError> writeFlag(std::string_view key, bool value) override;
  std::optional<std::int64_t> readInteger(std::string_view key) const override;
  Expected<void, DefaultsError> writeInteger(std::string_view key, std::int64_t value) override;
  std::optional<double> readSeconds(std::string_view key) const override;
  Expected<void, DefaultsError> writeSeconds(std::string_view key, double value) override;
  std::optional<std::string> readText(std::string_view key) const override;
  Expected<void, DefaultsError> writeText(std::string_view key, std::string_view value) override;
  Expected<void, DefaultsError> remove(std::string_view key) override;

 private:
  // `read` run on the values as they are now: in memory, or in the file.
  template <class Read>
  auto withValues(Read&& read) const;
  // Runs `apply` on the values and stores them; `apply` says whether it
  // changed anything, and nothing changed writes nothing.
  template <class Change>
  Expected<void, DefaultsError> change(Change&& apply);

  std::filesystem::path file_;
  desktop::GKeyFilePtr memory_;
};

// The store at GLibKeyFileDefaults::defaultPath().
std::unique_ptr<Defaults> makeGLibKeyFileDefaults();

}  // namespace kesh
