// Defaults in a GLib key file: each value under its own name in the group
// "Defaults". The file is read at every read and rewritten whole, atomically,
// at every change, so other groups, keys and comments in it survive. Anything
// at the path that cannot be read as a key file reads as empty and is moved
// aside (to "<name>.unreadable-<UTC time>", never over an existing file)
// before the first change is written, so nothing in it is lost.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/defaults.h"

namespace kesh {

class GLibKeyFileDefaults final : public Defaults {
 public:
  static constexpr const char* kGroup = "Defaults";

  explicit GLibKeyFileDefaults(std::filesystem::path file);

  // $XDG_CONFIG_HOME/kesh-volume/defaults.ini, with ~/.config when the
  // variable is unset, empty or relative.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const { return file_; }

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
  std::filesystem::path file_;
};

// The store at GLibKeyFileDefaults::defaultPath().
std::unique_ptr<Defaults> makeGLibKeyFileDefaults();

}  // namespace kesh
