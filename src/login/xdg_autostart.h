// AutostartEntries on XDG autostart desktop entries, read and written as GLib
// key files. The user's entry in <config home>/autostart overrides a
// system-wide one of the same name in <config dir>/autostart. An entry's
// status: none is not registered; a file that is not an application's
// desktop entry is not found; one switched off in the session's startup
// settings (Hidden=true or X-GNOME-Autostart-enabled=false) requires
// approval; any other is enabled. Entries are read without blocking, and
// only from regular files. Registering writes the user's entry atomically,
// first moving a file at its place that is not found (not an application's
// entry) aside to "<name>.foreign-<UTC time>"; unregistering removes it and,
// where a system-wide entry would still start the program, leaves a user
// entry in its place that hides it.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "login/login_startup.h"

namespace kesh {

class XdgAutostart final : public AutostartEntries {
 public:
  static constexpr const char* kMainId = "com.quorbel.keshvolume";
  static constexpr const char* kLauncherId = "com.quorbel.keshvolume.launcher";
  // Marks a user entry written only to hide a system-wide one.
  static constexpr const char* kHidingKey = "X-KeshVolume-Unregistered";

  struct Folders {
    std::filesystem::path configHome;
    std::vector<std::filesystem::path> configDirs;  // most important first
  };

  // `installationPrefix` holds bin/kesh-volume and the launcher; it must be
  // absolute.
  XdgAutostart(std::filesystem::path installationPrefix, Folders folders);

  // From XDG_CONFIG_HOME, HOME and XDG_CONFIG_DIRS, by the XDG rules.
  static Folders foldersFromEnvironment();

  std::filesystem::path userEntry(AutostartEntry entry) const;
  std::filesystem::path program() const;
  std::filesystem::path launcher() const;

  // Always: the program's own entry is the mechanism here.
  bool ownEntrySupported() const override { return true; }
  AutostartStatus status(AutostartEntry entry) const override;
  Expected<void, LoginError> registerEntry(AutostartEntry entry) override;
  Expected<void, LoginError> unregisterEntry(AutostartEntry entry) override;
  // Writes or removes the launcher's entry; enabling refuses when the
  // launcher is not an executable file at its place in the installation.
  // Disabling works without it, so a moved installation can still be undone.
  bool setLauncherEnabled(bool enabled) override;

 private:
  std::filesystem::path prefix_;
  Folders folders_;
};

std::unique_ptr<AutostartEntries> makeXdgAutostart(std::filesystem::path installationPrefix);

}  // namespace kesh
