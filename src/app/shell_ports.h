// The shell's dialogs and desktop hand-offs as the controller sees them. The
// GTK and GIO adapters implement them; tests use fakes. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/expected.h"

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
  // A question with a button that accepts (`accept`) and one that cancels;
  // blocks like showAlert. True only when the user accepted.
  virtual bool confirm(const std::string& message, const std::string& detail,
                       const std::string& accept) = 0;
};

// Opens where the user frees the volume keys: the desktop's keyboard-shortcut
// settings, or the program's help page. Detached; the outcome is not reported.
class KeySettings {
 public:
  virtual ~KeySettings() = default;
  virtual void open() = 0;
};

// A desktop's own hold on the volume keys, which the program takes over and
// gives back with the user's consent (GNOME's media keys). Reads are cheap
// enough for every menu opening; take and give back report what failed.
class DesktopVolumeKeys {
 public:
  virtual ~DesktopVolumeKeys() = default;
  // The desktop's key settings are installed here.
  virtual bool available() const = 0;
  // The desktop's own volume shortcuts are all off.
  virtual bool released() const = 0;
  // The keys are bound to this installation's kesh-volume-ctl.
  virtual bool bound() const = 0;
  // The desktop's settings from before a take are kept, to be given back.
  virtual bool recorded() const = 0;
  // Taking also binds the keys to kesh-volume-ctl (the compositor delivers
  // them); otherwise the program's own key tap takes them once released.
  virtual bool bindsKeys() const = 0;
  // Bindings of ours work while the screen is locked.
  virtual bool worksAtLockScreen() const = 0;
  virtual Expected<void, std::string> take() = 0;
  virtual Expected<void, std::string> giveBack() = 0;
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
