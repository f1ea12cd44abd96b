// The desktop's own volume keys (GNOME's media keys): the program takes them
// over only with the user's consent, asked in a confirmation that says what
// changes and how to undo it, and gives them back the same way. Where the
// desktop binds the keys to kesh-volume-ctl, its settings are the truth about
// whether they are ours; elsewhere the key tap is, once the desktop lets go.
#include "app/volume_app.h"

namespace kesh {

namespace {

constexpr const char* kTakeQuestion = "从 GNOME 接管音量键？";
constexpr const char* kTakeButton = "接管音量键";
constexpr const char* kGiveBackQuestion = "把音量键还给 GNOME？";
constexpr const char* kGiveBackButton = "还给 GNOME";

std::string takeDetail(bool lockScreen) {
  std::string detail =
      "GNOME 自带的音量快捷键和音量提示将停用，直到你把音量键还给 GNOME。"
      "你原来的快捷键设置会保存下来，还回时原样恢复。";
  if (!lockScreen) detail += "\n\n在 GNOME 43 至 47 上，锁屏时音量键不起作用。";
  detail +=
      "\n\n要还给 GNOME：再次选择托盘菜单中的“键盘音量键已接管”，"
      "或点设置窗口中的“把音量键还给 GNOME”，或运行 kesh-volume-ctl keys give-back。";
  return detail;
}

constexpr const char* kGiveBackDetail =
    "GNOME 自带的音量快捷键和音量提示会恢复为接管前的设置，柯什音量不再接收音量键。"
    "随时可以再次接管。";

}  // namespace

bool VolumeApp::desktopHandOff() const {
  return platform_.desktopKeys && platform_.desktopKeys->available();
}

bool VolumeApp::keysShownTaken() const {
  // A portal's grant is only its word: its keys count as taken once one of
  // them has come through.
  const auto answer = portalAnswer();
  const bool tapActive =
      ready_ && keys_ && keys_->active() && (!answer || *answer == ShortcutsPortal::bound);
  if (!desktopHandOff()) return tapActive;
  const DesktopVolumeKeys& desktop = *platform_.desktopKeys;
  if (desktop.bindsKeys()) return desktop.released() && desktop.bound();
  return desktop.released() && tapActive;
}

Expected<void, std::string> VolumeApp::takeDesktopKeys() {
  if (!platform_.desktopKeys) {
    if (keysBoundByCompositor()) {
      // The compositor runs the command with its own PATH, which may not
      // lead to this installation.
      const std::string ctl =
          platform_.ctlPath.empty() ? std::string("kesh-volume-ctl") : platform_.ctlPath.string();
      return unexpected("this desktop is not GNOME: bind the volume keys to " + ctl +
                        " up, down and mute (and up --fine, down --fine) in its keyboard "
                        "shortcut settings");
    }
    if (portalAnswer()) {
      return unexpected(std::string(
          "this desktop is not GNOME: it grants the volume keys through its shortcuts portal; "
          "the tray menu's volume-keys entry asks it again"));
    }
    return unexpected(
        std::string("this desktop is not GNOME: free the volume keys in its keyboard shortcut "
                    "settings, and KeshVolume takes them itself"));
  }
  auto taken = platform_.desktopKeys->take();
  if (taken && !platform_.desktopKeys->bindsKeys()) {
    // GNOME lets go of its grabs once it has read the change: the tap is
    // tried until then, as when the user frees the keys by hand.
    beginKeyboardPermission(false);
  }
  pushMenu();
  return taken;
}

Expected<void, std::string> VolumeApp::giveBackDesktopKeys() {
  if (!platform_.desktopKeys) {
    return unexpected(
        std::string("this desktop is not GNOME: there are no GNOME keys to give back"));
  }
  const bool tap = !platform_.desktopKeys->bindsKeys();
  if (tap) {
    // Our grabs go first, or GNOME could not take its keys again; the flow
    // that retries the tap must not take them back either.
    permissionTimer_.reset();
    keys().stop();
  }
  auto given = platform_.desktopKeys->giveBack();
  if (!given && tap && ready_) keys().start();
  pushMenu();
  return given;
}

void VolumeApp::offerDesktopKeys() {
  // One question at a time: the dialog is modal, but the tray menu and the
  // window can still ask again while it is open.
  if (handOffAsked_) return;
  handOffAsked_ = true;
  struct Done {
    bool& asked;
    ~Done() { asked = false; }
  } done{handOffAsked_};
  DesktopVolumeKeys& desktop = *platform_.desktopKeys;
  if (keysShownTaken()) {
    if (!platform_.alerts->confirm(kGiveBackQuestion, kGiveBackDetail, kGiveBackButton)) return;
    if (auto given = giveBackDesktopKeys(); !given) {
      platform_.alerts->showAlert("无法把音量键还给 GNOME", given.error());
    }
    return;
  }
  if (!platform_.alerts->confirm(kTakeQuestion, takeDetail(desktop.worksAtLockScreen()),
                                 kTakeButton)) {
    return;
  }
  if (auto taken = takeDesktopKeys(); !taken) {
    platform_.alerts->showAlert("无法接管 GNOME 的音量键", taken.error());
  }
}

}  // namespace kesh
