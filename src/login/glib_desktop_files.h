// DesktopFiles on GLib: files read whole and replaced with g_file_set_contents
// (atomic), key files through GKeyFile, the data folder from
// g_get_user_data_dir(). Also the two uses: a normal start of an archive and
// `kesh-volume --remove-desktop-files`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "login/desktop_files.h"

namespace kesh {

class GLibDesktopFileStore final : public DesktopFileStore {
 public:
  // Far above any icon or entry of the program's; a larger file is not read.
  static constexpr std::uintmax_t kMaxBytes = 1 << 20;

  Expected<std::optional<std::string>, DesktopFilesError> read(
      const std::filesystem::path& file) const override;
  Expected<void, DesktopFilesError> write(const std::filesystem::path& file,
                                          std::string_view bytes) override;
  Expected<void, DesktopFilesError> remove(const std::filesystem::path& file) override;
};

class GLibKeyFileText final : public KeyFileText {
 public:
  std::optional<std::string> value(std::string_view text, std::string_view group,
                                   std::string_view key) const override;
  Expected<std::string, DesktopFilesError> withValues(
      std::string_view text, std::string_view group,
      const std::vector<std::pair<std::string, std::string>>& values) const override;
};

// Brings this installation's desktop files up to date (an archive's only),
// telling `report` one line per failure.
void updateDesktopFiles(const std::function<void(const std::string&)>& report);

// kesh-volume --remove-desktop-files: removes the files the program wrote,
// says what it removed and what it left on standard output and what failed
// on standard error; the exit status is 0, or 1 after a failure.
int removeDesktopFilesCommand();

}  // namespace kesh
