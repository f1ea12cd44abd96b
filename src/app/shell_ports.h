// The shell's dialogs and desktop hand-offs as the controller sees them. The
// GTK and GIO adapters implement them; tests use fakes. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesh {

// A modal file-open dialog for one HTML scene file.
class ScenePicker {
 public:
  virtual ~ScenePicker() = default;
  // Runs the dialog until the user confirms or cancels; the main loop keeps
  // running meanwhile. The chosen file, or nothing when cancelled.
  virtual std::optional<std::filesystem::path> pickHTML(const std::string& title,
                                                        const std::string& message) = 0;
};

// A modal alert with one button to dismiss it.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // Blocks until dismissed; the main loop keeps running meanwhile.
  virtual void showAlert(const std::string& message, const std::string& detail) = 0;
};

// Opens where the user frees the volume keys: the desktop's keyboard-shortcut
// settings, or the program's help page. Detached; the outcome is not reported.
class KeySettings {
 public:
  virtual ~KeySettings() = default;
  virtual void open() = 0;
};

// Desktop notifications: a short message the user sees once, outside any
// window of the program.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // `id` names the notification: a second one with the same id replaces it.
  virtual void notify(const std::string& id, const std::string& title, const std::string& body) = 0;
};

}  // namespace kesh
