// Installing an update into an archive installation, end to end: install and
// restart, and a failure at each step, which must leave the old installation
// running and intact.
#include "update_install_fixture.h"

namespace kesh::update_install {
namespace {

TEST_F(UpdateInstall, InstallAndRestartPutsTheNewVersionAtTheSamePath) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(serve(Archives::get().good));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(downloadAndInstall());

  EXPECT_GE(waitFor(program_, 30), 0) << "the old program did not end";
  ASSERT_TRUE(waitUntil([&] { return alive(namedOwner()) && namedOwner() != program_; }, 30))
      << "no new program owns the name";
  const pid_t now = namedOwner();
  EXPECT_EQ(exeOf(now), installation_ / "bin/kesh-volume");
  EXPECT_EQ(version(), "kesh-volume " + kNext + "\n");
  EXPECT_TRUE(host_->waitForRegistrations(2, 30s)) << "the new program's item never registered";
  // A quiet start: the flag was read and cleared, and the old tree is gone.
  EXPECT_TRUE(waitUntil([&] { return besideInstallation().size() == 1; }, 10))
      << "the old tree was kept";
  EXPECT_EQ(defaultsText().find("KeshUpdateRelaunchPending"), std::string::npos) << defaultsText();
  EXPECT_EQ(defaultsText().find("KeshUpdatePreviousTree"), std::string::npos) << defaultsText();
  EXPECT_EQ(run("xdotool search --onlyvisible --name '^柯什音量 · 设置与使用$' 2>/dev/null"), "")
      << "the relaunch showed the welcome window";
}

TEST_F(UpdateInstall, AFailureAtAnyStepLeavesTheOldInstallationRunning) {
  struct Case {
    std::string what;
    fs::path archive;
    bool spoil = false;
    bool smallDisk = false;
    std::string said;  // in the window's labels
  };
  const auto& a = Archives::get();
  const std::vector<Case> cases = {
      {"digest mismatch", a.good, true, false, "下载的文件校验不符"},
      {"no program", a.noProgram, false, false, "安装包中缺少程序 bin/kesh-volume"},
      {"full disk", a.good, false, true, "解包失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(install(c.smallDisk ? treeBytes() * 3 / 2 : 0));
    ASSERT_NO_FATAL_FAILURE(serve(c.archive, c.spoil));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(requestCheck());
    ASSERT_NO_FATAL_FAILURE(click(program_, "下载", 30, [&] {
      return labels(program_).find("下载的文件校验不符") != std::string::npos;
    }));
    if (!c.spoil) {
      // A failure brings the button straight back: the answer tells the click.
      ASSERT_NO_FATAL_FAILURE(click(program_, "安装并重新启动", 60, [&] {
        return labels(program_).find(c.said) != std::string::npos;
      }));
    }
    EXPECT_TRUE(waitUntil([&] { return labels(program_).find(c.said) != std::string::npos; }, 60))
        << labels(program_);
    expectOldInstallationRunsIntact();
  }
}

TEST_F(UpdateInstall, ANewProgramThatCannotStartIsUndone) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(serve(Archives::get().broken));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(downloadAndInstall());

  EXPECT_GE(waitFor(program_, 30), 0) << "the old program did not end";
  // The old version is back at the path, runs again and says what happened.
  ASSERT_TRUE(waitUntil([&] { return alive(namedOwner()); }, 40))
      << "nothing owns the name\n"
      << run("ps -eo pid,ppid,stat,etime,args | grep -a kesh-volume | grep -v grep")
      << defaultsText() << run("ls -la " + quoted(apps_) + " " + quoted(installation_ / "bin"));
  const pid_t again = namedOwner();
  EXPECT_EQ(exeOf(again), installation_ / "bin/kesh-volume");
  EXPECT_EQ(version(), "kesh-volume 0.2.8\n");
  EXPECT_TRUE(waitUntil([&] { return labels(again).find("未能启动") != std::string::npos; }, 30))
      << labels(again);
  EXPECT_TRUE(waitUntil([&] { return besideInstallation().size() == 1; }, 10));
  EXPECT_EQ(defaultsText().find("KeshUpdateRelaunchPending"), std::string::npos) << defaultsText();
  EXPECT_EQ(defaultsText().find("KeshUpdateInstallFailed"), std::string::npos) << defaultsText();
  program_ = -1;
}

}  // namespace
}  // namespace kesh::update_install
