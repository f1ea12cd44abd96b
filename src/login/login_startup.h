// Start at login: its state and its switch, built on the session's autostart
// entries (a port), and the test for a quiet launch (one that shows no window).
// Platform-free; everything runs on the main thread and blocks until the
// autostart facility has answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/defaults.h"
#include "desktop/expected.h"
#include "login/login_state.h"

namespace kesh {

// The text form of a state ("off", "on", "needsApproval"), and the state a
// text names: only those three texts, exactly, name one.
std::string_view rawValue(LoginState state);
std::optional<LoginState> loginStateFromRawValue(std::string_view text);

// A failure to change start at login: the program's own (kLoginErrorDomain)
// or the system's, passed on with its domain, code and text. `description` is
// what the alert shows below its headline.
struct LoginError {
  std::string domain;
  int code = 0;
  std::string description;

  friend bool operator==(const LoginError&, const LoginError&) = default;
};

inline constexpr std::string_view kLoginErrorDomain = "KeshVolume.LoginStartup";
inline constexpr int kLauncherNotInstalledCode = 1;

// The program's one error: the launcher is not where the installation keeps
// it, so it cannot be made to start at login.
LoginError launcherNotInstalledError();

// The two entries the session may start at login: the program's own (which
// starts it quietly) and the login launcher's.
enum class AutostartEntry { main, launcher };

// What the session makes of an entry. Only `enabled` starts the program.
enum class AutostartStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The session's autostart facility, in the two generations the switch knows.
class AutostartEntries {
 public:
  virtual ~AutostartEntries() = default;

  // True where the program's own entry is the mechanism (status, register and
  // unregister below); false where only the launcher can be switched, with
  // setLauncherEnabled, and the program keeps its own record of the setting.
  virtual bool ownEntrySupported() const = 0;

  virtual AutostartStatus status(AutostartEntry entry) const = 0;
  virtual Expected<void, LoginError> registerEntry(AutostartEntry entry) = 0;
  virtual Expected<void, LoginError> unregisterEntry(AutostartEntry entry) = 0;

  // The older facility: switches the launcher's entry and says only whether
  // that worked.
  virtual bool setLauncherEnabled(bool enabled) = 0;
};

// Opens where the user switches login programs on and off: the desktop's
// startup-applications settings. Detached; the outcome is not reported.
class LoginItemsSettings {
 public:
  virtual ~LoginItemsSettings() = default;
  virtual void open() = 0;
};

// The state and the switch. Holds its collaborators by reference: they must
// outlive it. Caches nothing, so a change made in the desktop's own settings
// shows at the next read.
class LoginStartup {
 public:
  LoginStartup(AutostartEntries& entries, Defaults& defaults, LoginItemsSettings& settings);

  // On where either entry is enabled, else needs approval where either waits
  // for it, else off; with the older facility, the program's own record.
  LoginState state() const;

  // Off → on (registering the program's own entry, and opening the settings
  // when the session then waits for approval); on or needs approval → off
  // (unregistering whichever of the two entries is live, the program's first).
  // The first failure ends the switch and is returned; an entry handled
  // before it stays changed.
  Expected<void, LoginError> toggle();

 private:
  AutostartEntries& entries_;
  Defaults& defaults_;
  LoginItemsSettings& settings_;
};

// The result of the quiet-launch test. `flagNotRemoved` holds the error when
// a pending relaunch was seen but its flag could not be removed, so the next
// launch would count as quiet too.
struct LaunchAtLogin {
  bool quiet = false;
  std::optional<DefaultsError> flagNotRemoved;
};

// Whether this launch is quiet, in this order: a relaunch after an update is
// pending (its flag is removed on the way); "--login" is among the
// arguments; the session manager started the program, which it tells by
// DESKTOP_AUTOSTART_ID (its value as the process found it at start, before
// any toolkit cleared it; empty counts as absent). Call once per process and
// keep the result: the flag is gone after the first call.
LaunchAtLogin detectLaunchAtLogin(Defaults& defaults, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& desktopAutostartId);

}  // namespace kesh
