// The values the scene library shares with its callers: catalogue entries, the
// payload a scene delivers to the HUD page, and the library's errors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kesh {

// One scene of the catalogue. `id` is "room", "village" or the file name of an
// imported scene; `title` is what the scene menu shows.
struct SceneEntry {
  std::string id;
  std::string title;

  friend bool operator==(const SceneEntry&, const SceneEntry&) = default;
};

// What the HUD page receives for a scene: kind "room", "village" or "html";
// `html` holds the document of an imported scene and is absent otherwise.
struct SceneContent {
  std::string kind;
  std::optional<std::string> html;

  friend bool operator==(const SceneContent&, const SceneContent&) = default;
};

// The library's own failures, in this order; each has a fixed user-facing text.
enum class SceneFileError { missing, tooLarge, encoding, empty };

// The user-facing text of a case (UTF-8).
std::string_view description(SceneFileError error);

// A failure of the operating system (errno value), passed on with the system's
// own message and the path it concerned.
struct SystemError {
  int code = 0;
  std::string message;
  std::string path;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// Builds a SystemError for `code` with the system's message text.
SystemError systemError(int code, std::string path);

// Every failure a library operation reports.
using SceneError = std::variant<SceneFileError, SystemError>;

// The text an alert shows for the error: the case's fixed text, or the system
// message preceded by the path ("path: message").
std::string description(const SceneError& error);

}  // namespace kesh
