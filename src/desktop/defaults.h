// Defaults: the program's small persistent settings, each a named value in one
// store. Reading never fails: a key that is absent or holds a value of another
// kind reads as absent (a flag as false). Writing and removing report failures.
// Platform-free; the adapter decides where the store lives. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/expected.h"

namespace kesh {

// The names of the flags the program keeps.
namespace defaults_key {
inline constexpr std::string_view kKeyboardPermissionOnboardingPrompted =
    "KeyboardPermissionOnboardingPrompted";
inline constexpr std::string_view kLegacyLoginItemEnabled = "LegacyLoginItemEnabled";
inline constexpr std::string_view kKeshUpdateRelaunchPending = "KeshUpdateRelaunchPending";
// GNOME's own volume-key settings as they were before the program took the
// keys over, kept until they are given back.
inline constexpr std::string_view kGnomeVolumeKeysBefore = "GnomeVolumeKeysBefore";
}  // namespace defaults_key

// The longest duration the program takes from the store. Durations are
// hand-edited numbers: anything beyond this reads as this, and anything below
// zero as zero, before any cast, so no timer wraps and no conversion overflows.
inline constexpr std::int64_t kMaxStoredDurationSeconds = 30 * 24 * 60 * 60;

constexpr std::int64_t clampStoredDuration(std::int64_t seconds) {
  return std::clamp<std::int64_t>(seconds, 0, kMaxStoredDurationSeconds);
}

// A failure to save: the system's error domain and code, and its text, which
// names the file concerned.
struct DefaultsError {
  std::string domain;
  int code = 0;
  std::string message;

  friend bool operator==(const DefaultsError&, const DefaultsError&) = default;
};

class Defaults {
 public:
  virtual ~Defaults() = default;

  virtual bool readFlag(std::string_view key) const = 0;
  virtual Expected<void, DefaultsError> writeFlag(std::string_view key, bool value) = 0;

  virtual std::optional<std::int64_t> readInteger(std::string_view key) const = 0;
  virtual Expected<void, DefaultsError> writeInteger(std::string_view key, std::int64_t value) = 0;

  // A moment or a duration in seconds (for a moment: since the Unix epoch).
  // Stored so that it reads back exactly.
  virtual std::optional<double> readSeconds(std::string_view key) const = 0;
  virtual Expected<void, DefaultsError> writeSeconds(std::string_view key, double value) = 0;

  // Any text, newlines included; it reads back exactly.
  virtual std::optional<std::string> readText(std::string_view key) const = 0;
  virtual Expected<void, DefaultsError> writeText(std::string_view key, std::string_view value) = 0;

  // Removing an absent key succeeds.
  virtual Expected<void, DefaultsError> remove(std::string_view key) = 0;
};

}  // namespace kesh
