// When the controller brings the desktop files up to date: once, after a
// start the user made, at a later turn of the loop; never on a quiet start
// (--login, a session manager's autostart, the start after an update).
#include <gtest/gtest.h>

#include "app_test_support.h"

namespace kesh {
namespace {

class DesktopFilesStart : public VolumeAppTest {
 protected:
  void SetUp() override {
    VolumeAppTest::SetUp();
    updateDesktopFiles_ = [this] { ++updates_; };
  }
  int updates_ = 0;
};

TEST_F(DesktopFilesStart, AStartTheUserMadeUpdatesThemOnceAtALaterTurn) {
  make({"kesh-volume", "--preview"});
  app_->startUp();
  EXPECT_EQ(updates_, 0) << "not within the start-up sequence";
  loop_->runPosted();
  EXPECT_EQ(updates_, 1);
  app_->reopen();
  loop_->runPosted();
  EXPECT_EQ(updates_, 1) << "a second launch reaching this one is no new start";
}

TEST_F(DesktopFilesStart, AQuietStartLeavesThemAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> autostartId;
    bool relaunch;
  };
  const Case cases[] = {
      {"--login", {"kesh-volume", "--login"}, std::nullopt, false},
      {"a session manager's autostart", {"kesh-volume"}, "autostart-1", false},
      {"the start after an update", {"kesh-volume"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    updates_ = 0;
    autostartId_ = c.autostartId;
    defaults_->clear();
    if (c.relaunch) (*defaults_)[std::string(defaults_key::kKeshUpdateRelaunchPending)] = 1;
    make(c.args);
    app_->startUp();
    loop_->runPosted();
    EXPECT_EQ(updates_, 0);
  }
}

}  // namespace
}  // namespace kesh
