#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hud/hud_message.h"
#include "hud/hud_page.h"
#include "hud/navigation_policy.h"

namespace kesh {
namespace {

using nlohmann::json;

TEST(NavigationPolicy, MainFrameHoldsOnlyTheOwnPageAndSubframesOnlyInlineDocuments) {
  struct Case {
    const char* what;
    NavigationAction action;
    bool ownLoadPending;
    bool allowed;
  };
  // Several refused rows differ from an allowed one in a single value. The link row is the own
  // page load with only the second flag turned off, so that flag alone must refuse it. The last
  // row shows that about:srcdoc has to match in full, fragment included.
  const Case cases[] = {
      {"own page load", {false, true, "about:blank"}, true, true},
      {"about:blank later", {false, true, "about:blank"}, false, false},
      {"inline subframe", {false, true, "about:srcdoc"}, false, true},
      {"new window", {true, true, "about:srcdoc"}, true, false},
      {"link activation", {false, false, "about:blank"}, true, false},
      {"no address", {false, true, std::nullopt}, true, false},
      {"web address", {false, true, "https://example.com/"}, true, false},
      {"file address", {false, true, "file:///etc/passwd"}, true, false},
      {"data address", {false, true, "data:text/html,hi"}, true, false},
      {"near miss", {false, true, "about:srcdoc#x"}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigationAllowed(c.action, c.ownLoadPending), c.allowed) << c.what;
}

TEST(HudMessage, AcceptsOnlyObjectsWithATextTypeAndAnIntegralLevel) {
  using T = HudMessage::Type;
  EXPECT_EQ(parseHudMessage(json{{"type", "ready"}})->type, T::ready);
  EXPECT_EQ(parseHudMessage(json{{"type", "drag-start"}})->type, T::dragStart);
  EXPECT_EQ(parseHudMessage(json{{"type", "drag-end"}, {"x", 1}})->type, T::dragEnd);
  // Both ends of the range count, and 50.0 passes because a level is judged by its value, not by
  // how JSON stores the number.
  for (const json& level : {json(0), json(50), json(100), json(50.0)}) {
    auto m = parseHudMessage(json{{"type", "volume"}, {"level", level}});
    ASSERT_TRUE(m) << level;
    EXPECT_EQ(m->type, T::volume);
    EXPECT_EQ(m->level, level.get<double>());
  }
  // The last row is the largest unsigned 64-bit number; read as signed it would turn into -1, so
  // the range check must hold for unsigned values too.
  const json ignored[] = {
      json::array({"ready"}),
      json("ready"),
      json{{"kind", "ready"}},
      json{{"type", 1}},
      json{{"type", "hello"}},
      json{{"type", "volume"}},
      json{{"type", "volume"}, {"level", 101}},
      json{{"type", "volume"}, {"level", -1}},
      json{{"type", "volume"}, {"level", 50.5}},
      json{{"type", "volume"}, {"level", "50"}},
      json{{"type", "volume"}, {"level", true}},
      json{{"type", "volume"}, {"level", 18446744073709551615ull}},
  };
  for (const auto& body : ignored) EXPECT_FALSE(parseHudMessage(body)) << body;
}

// The test's name is part of the directory, so one test removing its files leaves another's alone.
class HudPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kesh-page-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    write("Village.bundle.js", "B");
    write("VillagePosters.js", "P");
    write("SceneHost.html", "<h>");
    write("SliderResident.html", "<s>");
    write("DesktopBridge.html", "<d>");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it. Writing a name again replaces its content.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(HudPageTest, ComposesTheResourcesInOrderAfterTheFixedHead) {
  // Pins the head's length in bytes; an intended edit of the head has to change this number as
  // well.
  EXPECT_EQ(std::string(kHudPageHead).size(), 331u);
  auto page = composeHudPage(dir_);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            std::string(kHudPageHead) + "B</script><script>P</script><h><s><d></body></html>");
}

TEST_F(HudPageTest, AnyMissingOrUndecodableResourceMeansNoPage) {
  std::filesystem::remove(dir_ / "VillagePosters.js");
  EXPECT_FALSE(composeHudPage(dir_));
  // Puts the posters back so that the next refusal can come only from the scene file, whose byte
  // 0xff never occurs in UTF-8.
  write("VillagePosters.js", "P");
  write("SceneHost.html", "\xff\xfe broken");
  EXPECT_FALSE(composeHudPage(dir_));
}

}  // namespace
}  // namespace kesh
