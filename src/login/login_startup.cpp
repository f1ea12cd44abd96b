/*
 * Works out whether the program starts at login, switches that, and tells a quiet launch from a
 * normal one. State and switch both branch on ownEntrySupported(): one way asks the session about
 * its entries, the other relies on a flag in the defaults. The switch decides by the state it
 * reads at that moment, so it holds no copy that could go stale.
 */
#include "login/login_startup.h"

#include <algorithm>
#include <array>

namespace kesh {

namespace {

// The order in which the entries are read and switched off.
constexpr std::array kEntries = {AutostartEntry::main, AutostartEntry::launcher};

// An entry waiting for approval counts as live, so switching off withdraws it as well.
bool isLive(AutostartStatus status) {
  return status == AutostartStatus::enabled || status == AutostartStatus::requiresApproval;
}

LoginError fromDefaults(const DefaultsError& error) {
  return {error.domain, error.code, error.message};
}

}  // namespace

std::string_view rawValue(LoginState state) {
  switch (state) {
    case LoginState::off:
      return "off";
    case LoginState::on:
      return "on";
    case LoginState::needsApproval:
      return "needsApproval";
  }
  return "off";
}

std::optional<LoginState> loginStateFromRawValue(std::string_view text) {
  for (LoginState state : {LoginState::off, LoginState::on, LoginState::needsApproval}) {
    // Comparing with rawValue keeps the two directions in step; "On" or an empty text names no
    // state.
    if (rawValue(state) == text) return state;
  }
  return std::nullopt;
}

LoginError launcherNotInstalledError() {
  return {std::string(kLoginErrorDomain), kLauncherNotInstalledCode,
          "请将柯什音量放入「应用程序」后重试。"};
}

LoginStartup::LoginStartup(AutostartEntries& entries, Defaults& defaults,
                           LoginItemsSettings& settings)
    : entries_(entries), defaults_(defaults), settings_(settings) {}

LoginState LoginStartup::state() const {
  if (!entries_.ownEntrySupported()) {
    // The older facility cannot be asked; the record is the state.
    return defaults_.readFlag(defaults_key::kLegacyLoginItemEnabled) ? LoginState::on
                                                                     : LoginState::off;
  }
  std::array<AutostartStatus, kEntries.size()> statuses{};
  std::transform(kEntries.begin(), kEntries.end(), statuses.begin(),
                 [this](AutostartEntry entry) { return entries_.status(entry); });
  const auto any = [&](AutostartStatus wanted) {
    return std::find(statuses.begin(), statuses.end(), wanted) != statuses.end();
  };
  // One enabled entry is enough to start the program, so it outweighs the other: main waiting for
  // approval with the launcher enabled reads as on.
  if (any(AutostartStatus::enabled)) return LoginState::on;
  if (any(AutostartStatus::requiresApproval)) return LoginState::needsApproval;
  return LoginState::off;
}

Expected<void, LoginError> LoginStartup::toggle() {
  if (!entries_.ownEntrySupported()) {
    const bool wanted = state() == LoginState::off;
    // The facility is switched before the record is written, so a refused switch leaves the
    // recorded state as it was.
    if (!entries_.setLauncherEnabled(wanted)) return unexpected(launcherNotInstalledError());
    if (auto recorded = defaults_.writeFlag(defaults_key::kLegacyLoginItemEnabled, wanted);
        !recorded) {
      return unexpected(fromDefaults(recorded.error()));
    }
    return {};
  }

  if (state() != LoginState::off) {
    for (AutostartEntry entry : kEntries) {
      // Skips an entry that is not registered: with only the launcher enabled, the state is on and
      // the launcher alone is unregistered.
      if (!isLive(entries_.status(entry))) continue;
      if (auto removed = entries_.unregisterEntry(entry); !removed) return removed;
    }
    return {};
  }

  if (auto added = entries_.registerEntry(AutostartEntry::main); !added) return added;
  // The state is read again because registering can succeed and still leave the entry waiting for
  // the user. The switch counts as successful either way.
  if (state() == LoginState::needsApproval) settings_.open();
  return {};
}

LaunchAtLogin detectLaunchAtLogin(Defaults& defaults, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& desktopAutostartId) {
  LaunchAtLogin result;
  // Tested before the arguments, so the flag is used up even when "--login" is present too. A
  // failed removal is noted, but the launch stays quiet.
  if (defaults.readFlag(defaults_key::kKeshUpdateRelaunchPending)) {
    result.quiet = true;
    if (auto removed = defaults.remove(defaults_key::kKeshUpdateRelaunchPending); !removed) {
      result.flagNotRemoved = removed.error();
    }
    return result;
  }
  result.quiet = std::find(arguments.begin(), arguments.end(), "--login") != arguments.end() ||
                 (desktopAutostartId && !desktopAutostartId->empty());
  return result;
}

}  // namespace kesh
