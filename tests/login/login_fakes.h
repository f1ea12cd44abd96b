// In-memory stand-ins for the defaults store, the autostart facility and the
// startup-applications settings, recording what the logic asked of them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/defaults.h"
#include "login/login_startup.h"

namespace kesh::testing {

// Keeps settings in a map and entry statuses in an array, so tests can set up a situation, run the
// login logic and then look at what it left behind. Writes through these fakes change the same
// state that later reads return, which lets a test switch something and ask for the new state.
// Failures are injected by filling optional fields, and a failing call leaves the stored values
// and statuses as they were.
class FakeDefaults final : public Defaults {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;
  std::map<std::string, Value, std::less<>> values;
  // When set, every write and every removal fails with it.
  std::optional<DefaultsError> failure;

  // A missing key and a stored false both read as false; a test that must tell them apart looks in
  // values.
  bool readFlag(std::string_view key) const override {
    auto it = values.find(key);
    return it != values.end() && std::holds_alternative<bool>(it->second) &&
           std::get<bool>(it->second);
  }
  Expected<void, DefaultsError> writeFlag(std::string_view key, bool value) override {
    return store(key, value);
  }
  // A value stored under another type reads as absent and is not converted: a key holding true
  // gives no integer.
  std::optional<std::int64_t> readInteger(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<std::int64_t>(it->second)) return {};
    return std::get<std::int64_t>(it->second);
  }
  Expected<void, DefaultsError> writeInteger(std::string_view key, std::int64_t value) override {
    return store(key, value);
  }
  std::optional<double> readSeconds(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<double>(it->second)) return {};
    return std::get<double>(it->second);
  }
  Expected<void, DefaultsError> writeSeconds(std::string_view key, double value) override {
    return store(key, value);
  }
  std::optional<std::string> readText(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return {};
    return std::get<std::string>(it->second);
  }
  Expected<void, DefaultsError> writeText(std::string_view key, std::string_view value) override {
    return store(key, std::string(value));
  }
  // Removing an absent key succeeds. The lookup takes the string_view directly because the map's
  // comparator is transparent.
  Expected<void, DefaultsError> remove(std::string_view key) override {
    if (failure) return unexpected(*failure);
    if (auto it = values.find(key); it != values.end()) values.erase(it);
    return {};
  }

 private:
  Expected<void, DefaultsError> store(std::string_view key, Value value) {
    // Checked before the map is touched, so a failed write keeps the earlier value.
    if (failure) return unexpected(*failure);
    values[std::string(key)] = value;
    return {};
  }
};

class FakeAutostart final : public AutostartEntries {
 public:
  // Set to false to play the older facility, where the logic uses setLauncherEnabled and a saved
  // flag.
  bool ownEntry = true;
  // Indexed by AutostartEntry.
  AutostartStatus statuses[2] = {AutostartStatus::notRegistered, AutostartStatus::notRegistered};
  // What registering the program's own entry leaves behind.
  AutostartStatus registeredStatus = AutostartStatus::enabled;
  std::optional<LoginError> registerFailure;
  // Indexed like statuses, so one entry can fail while the other is removed normally.
  std::optional<LoginError> unregisterFailure[2];
  bool launcherAccepts = true;
  // Every call that changes something, in order.
  std::vector<std::string> calls;

  AutostartStatus& operator[](AutostartEntry entry) { return statuses[index(entry)]; }

  bool ownEntrySupported() const override { return ownEntry; }
  AutostartStatus status(AutostartEntry entry) const override { return statuses[index(entry)]; }
  Expected<void, LoginError> registerEntry(AutostartEntry entry) override {
    // Logged before the failure check, so a refused attempt still appears in calls.
    calls.push_back("register " + name(entry));
    if (registerFailure) return unexpected(*registerFailure);
    statuses[index(entry)] = registeredStatus;
    return {};
  }
  Expected<void, LoginError> unregisterEntry(AutostartEntry entry) override {
    calls.push_back("unregister " + name(entry));
    if (unregisterFailure[index(entry)]) return unexpected(*unregisterFailure[index(entry)]);
    statuses[index(entry)] = AutostartStatus::notRegistered;
    return {};
  }
  // Leaves statuses alone: on this path the on/off state has to come from the defaults.
  bool setLauncherEnabled(bool enabled) override {
    calls.push_back(enabled ? "launcher on" : "launcher off");
    return launcherAccepts;
  }

 private:
  // Must stay within the two slots of statuses and unregisterFailure.
  static int index(AutostartEntry entry) { return entry == AutostartEntry::main ? 0 : 1; }
  static std::string name(AutostartEntry entry) {
    return entry == AutostartEntry::main ? "main" : "launcher";
  }
};

class FakeLoginItemsSettings final : public LoginItemsSettings {
 public:
  int opened = 0;
  void open() override { ++opened; }
};

}  // namespace kesh::testing
