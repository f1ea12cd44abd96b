// The real program, started as at login in the headless session, with a FIFO
// (no writer will ever come) where it reads its settings or its autostart
// entry, or a link to one there (a FIFO stands in for a device node, which
// needs root to make). It must start, own its name, step the sink when
// kesh-volume-ctl asks and end on SIGTERM; the FIFO and the link stay as
// they were.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "desktop/gobject_ptr.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"
#include "support/spawned_process.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.quorbel.keshvolume";
// Half volume and one step up, in pa_volume_t (65536 = 100 %).
constexpr long kHalf = 65536 / 2, kStep = 65536 / 16;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool isFifo(const fs::path& path) { return fs::is_fifo(fs::symlink_status(path)); }

// A FIFO at `path`, or, when the program moved it aside, beside it.
bool fifoAtOrBeside(const fs::path& path) {
  if (isFifo(path)) return true;
  for (const auto& item : fs::directory_iterator(path.parent_path())) {
    const std::string name = item.path().filename().string();
    if (name.rfind(path.filename().string() + ".", 0) == 0 && isFifo(item.path())) return true;
  }
  return false;
}

class OddFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_) << "no session bus";
    session_ = std::getenv("KESH_TEST_SESSION_DIR");
  }

  // The folders the program started next will use, named for the case.
  fs::path prepare(const std::string& name) {
    const fs::path data = session_ / name;
    fs::create_directories(data / "config" / "kesh-volume");
    fs::create_directories(data / "config" / "autostart");
    fs::create_directories(data / "data");
    fs::create_directories(data / "devices");
    setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
    return data;
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
  fs::path session_;
};

TEST_F(OddFiles, AFifoOrALinkToOneWhereTheProgramReadsNeverStopsIt) {
  struct Case {
    const char* name;
    const char* where;  // below the config folder
    bool linked;        // a link there to a FIFO elsewhere
  };
  const Case cases[] = {
      {"fifo-settings", "kesh-volume/defaults.ini", false},
      {"fifo-autostart", "autostart/com.quorbel.keshvolume.desktop", false},
      {"device-link-settings", "kesh-volume/defaults.ini", true},
      {"device-link-autostart", "autostart/com.quorbel.keshvolume.desktop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = prepare(c.name);
    const fs::path place = data / "config" / c.where;
    const fs::path fifo = c.linked ? data / "devices" / "null" : place;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    if (c.linked) fs::create_symlink(fifo, place);
    ASSERT_EQ(test::runCommand("pactl set-sink-volume @DEFAULT_SINK@ 50% && "
                               "pactl set-sink-mute @DEFAULT_SINK@ 0")
                  .status,
              0);

    test::SpawnedProcess program;
    const auto failed =
        program.start({KESH_BUILD_DIR "/bin/kesh-volume", "--login"}, data / "program.log");
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil(
        [&] { return test::busNameOwner(bus_.get(), kAppId) == program.pid() || program.ended(); },
        20s))
        << "the program never owned " << kAppId;
    ASSERT_FALSE(program.ended()) << program.howItEnded();

    const auto up = test::runCommand(KESH_BUILD_DIR "/bin/kesh-volume-ctl up 2>&1");
    EXPECT_EQ(up.status, 0) << up.out;
    EXPECT_TRUE(waitUntil([] { return test::sinkVolume() == kHalf + kStep; }, 5s))
        << "the sink is at " << test::sinkVolume().value_or(-1) << "; " << program.howItEnded();

    EXPECT_TRUE(program.stop()) << "SIGTERM did not end it; " << program.howItEnded();
    EXPECT_TRUE(waitUntil([&] { return !test::busNameOwner(bus_.get(), kAppId); }, 10s));

    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(place)) << "the link stays a link";
      EXPECT_EQ(fs::read_symlink(place), fifo);
      EXPECT_TRUE(isFifo(fifo)) << "what it leads to is left alone";
    } else {
      EXPECT_TRUE(fifoAtOrBeside(place)) << "the FIFO is kept";
    }
  }
}

}  // namespace
}  // namespace kesh
