// The HUD link on real processes: stand-ins for the HUD process, small shell
// scripts started exactly as the real one is (GSubprocess, the connection on
// fd 3), say what a broken or hostile HUD process would; the link must pass
// on what is allowed, refuse the rest, and leave no process behind.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hud/gio_hud_link.h"
#include "support/session_support.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
namespace wire = hud_wire;

struct Outcome {
  std::vector<std::string> messages;
  std::optional<HelperEnd> end;
  std::string detail;
};

class GioHudLinkTest : public ::testing::Test {
 protected:
  // A stand-in whose body runs in sh with the connection on fd 3; it writes
  // its PID to `pid` first.
  fs::path standIn(const std::string& name, const std::string& body) {
    const fs::path path = folder_.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pidFile().string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path pidFile() const { return folder_.path() / "pid"; }
  pid_t standInPid() {
    pid_t pid = 0;
    test::pumpUntil(
        [&] {
          std::ifstream in(pidFile());
          return static_cast<bool>(in >> pid);
        },
        10);
    return pid;
  }
  static bool gone(pid_t pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }

  std::unique_ptr<HudLink> start(const fs::path& helper, Outcome& out) {
    HudLinkEvents events;
    events.message = [&out](const wire::FromHelper& m) { out.messages.push_back(wire::encode(m)); };
    events.ended = [&out](HelperEnd end, const std::string& detail) {
      out.end = end;
      out.detail = detail;
    };
    return makeGioHudLinkFactory(helper)(std::move(events));
  }

  testing::TemporaryFolder folder_;
};

// A frame as the shell's printf writes it: the length as four octal escapes.
std::string printfFrame(const std::string& payload) {
  const auto n = static_cast<unsigned>(payload.size());
  char header[64];
  std::snprintf(header, sizeof header, "\\%03o\\%03o\\%03o\\%03o", (n >> 24) & 0xff,
                (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  return "printf '" + std::string(header) + "%s' '" + payload + "' >&3";
}

TEST_F(GioHudLinkTest, WhatAHudProcessMaySendArrivesAndItsExitIsReported) {
  Outcome out;
  auto link =
      start(standIn("good", printfFrame(R"({"type":"ready"})") + "\n" +
                                printfFrame(R"({"type":"volume","level":40})") + "\nexit 3"),
            out);
  ASSERT_TRUE(test::pumpUntil([&] { return out.end.has_value(); }, 10));
  EXPECT_EQ(out.messages,
            (std::vector<std::string>{R"({"type":"ready"})", R"({"level":40,"type":"volume"})"}));
  EXPECT_EQ(*out.end, HelperEnd::exited);
}

TEST_F(GioHudLinkTest, AnythingElseIsRefusedAndTheHudProcessKilled) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"oversized", "printf '\\000\\001\\000\\000' >&3"},
      {"not JSON", printfFrame("ready")},
      {"a type of the other direction", printfFrame(R"({"type":"load","html":"x"})")},
      {"an extra member", printfFrame(R"({"type":"ready","keys":"all"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pidFile());
    Outcome out;
    // After its message it would live on, ignoring the polite signal.
    auto link =
        start(standIn("bad", "trap '' TERM\n" + c.body + "\nwhile :; do sleep 1; done"), out);
    const pid_t pid = standInPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::pumpUntil([&] { return out.end.has_value(); }, 10));
    EXPECT_EQ(*out.end, HelperEnd::refused) << out.detail;
    EXPECT_TRUE(out.messages.empty());
    EXPECT_TRUE(test::pumpUntil([&] { return gone(pid); }, 5)) << "the HUD process still runs";
  }
}

TEST_F(GioHudLinkTest, AHungHudProcessIsKilledOnRequestAndAnIdleOneEndsWithItsLink) {
  {
    Outcome out;
    auto link = start(standIn("hung", "trap '' TERM\nwhile :; do sleep 1; done"), out);
    const pid_t pid = standInPid();
    ASSERT_GT(pid, 0);
    link->send(wire::Show{});  // never read: queued, never waited for
    link->kill();
    ASSERT_TRUE(test::pumpUntil([&] { return out.end.has_value(); }, 10));
    EXPECT_EQ(*out.end, HelperEnd::killed);
    EXPECT_TRUE(test::pumpUntil([&] { return gone(pid); }, 5));
  }
  {
    fs::remove(pidFile());
    Outcome out;
    auto link = start(standIn("idle", "while :; do sleep 1; done"), out);
    const pid_t pid = standInPid();
    ASSERT_GT(pid, 0);
    link.reset();
    EXPECT_TRUE(test::pumpUntil([&] { return gone(pid); }, 5)) << "outlived its link";
    EXPECT_FALSE(out.end.has_value()) << "nothing is reported after the link is gone";
  }
}

TEST_F(GioHudLinkTest, TheHudProcessLeadsItsOwnSessionAndYieldsTheProcessorToTheDesktop) {
  Outcome out;
  auto link = start(standIn("idle", "while :; do sleep 1; done"), out);
  const pid_t pid = standInPid();
  ASSERT_GT(pid, 0);
  // /proc/PID/stat after the command's closing parenthesis: state, ppid,
  // pgrp, session, ... and the nice value as the 17th field.
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  ASSERT_GE(f.size(), 17u) << stat;
  EXPECT_EQ(f[2], std::to_string(pid)) << "not the leader of its own process group";
  EXPECT_EQ(f[3], std::to_string(pid)) << "not the leader of its own session";
  EXPECT_EQ(f[16], "10") << "the HUD process runs at the desktop's own priority";
  // Where the kernel schedules by session, the session's share is what counts.
  const std::string group = test::readFile("/proc/" + std::to_string(pid) + "/autogroup");
  if (!group.empty()) {
    EXPECT_NE(group.find(" nice 10"), std::string::npos) << group;
    EXPECT_NE(group, test::readFile("/proc/self/autogroup")) << "shares this process's group";
  }
}

TEST_F(GioHudLinkTest, AHudProcessThatCannotStartIsReportedLater) {
  Outcome out;
  auto link = start(folder_.path() / "missing", out);
  EXPECT_FALSE(out.end.has_value()) << "never from inside the start";
  ASSERT_TRUE(test::pumpUntil([&] { return out.end.has_value(); }, 5));
  EXPECT_EQ(*out.end, HelperEnd::exited);
}

}  // namespace
}  // namespace kesh
