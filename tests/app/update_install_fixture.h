// The scene of an update installed into an archive installation, in the
// headless session: an installation of this build's test programs (0.2.8)
// unpacked into a folder whose path has a space, a loopback HTTPS server with
// a signed manifest of 0.3.0 and an archive made from this build (its program
// built as 0.3.0), and the update window driven through its buttons with the
// pointer. Shared by the end-to-end test and the benchmark of the relaunch.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "support/atspi_widgets.h"
#include "support/loopback_https_server.h"
#include "support/session_support.h"
#include "tray/test_tray_host.h"
#include "update/test_signer.h"
#include "update/update_types.h"

namespace kesh::update_install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kesh::test;
using nlohmann::json;

inline const std::string kManifestPath = "/kesh-volume/updates/stable.json";
inline const std::string kNext = KESH_NEXT_VERSION;

// The archive's top folder: its file name without ".tar.gz".
inline std::string topFolder() {
  std::string artifact = builtInUpdateSettings().artifact;
  return "KeshVolume-" + kNext +
         artifact.substr(0, artifact.size() - std::string(".tar.gz").size());
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string sha256Of(const fs::path& file) {
  std::istringstream in(run("sha256sum " + quoted(file)));
  std::string digest;
  in >> digest;
  return digest;
}

// The pid that owns the application's name, or 0.
inline pid_t namedOwner() {
  const std::string reply =
      run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
          " --method org.freedesktop.DBus.GetConnectionUnixProcessID com.quorbel.keshvolume"
          " 2>/dev/null");
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
}

inline fs::path exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

inline bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The archives, made once from this build: the installation tree (stripped,
// so they stay small), with the test programs as bin/kesh-volume.
class Archives {
 public:
  static const Archives& get() {
    static const Archives archives;
    return archives;
  }
  fs::path stage;  // the installation tree of 0.2.8
  fs::path good;   // 0.3.0
  fs::path noProgram;
  fs::path broken;  // 0.3.0 whose program answers --version and can do nothing else

 private:
  Archives() {
    const fs::path root = fs::path(getenv("KESH_TEST_SESSION_DIR")) / "update-install-archives";
    fs::remove_all(root);
    fs::create_directories(root);
    stage = root / "stage";
    run("cmake --install " + quoted(KESH_BUILD_DIR) + " --prefix " + quoted(stage) +
        " >/dev/null 2>&1");
    fs::copy_file(KESH_TESTHOSTS_PROGRAM, stage / "bin/kesh-volume",
                  fs::copy_options::overwrite_existing);
    run("find " + quoted(stage) + " -type f -perm -u+x -exec strip {} + 2>/dev/null");

    const std::string kTop = topFolder();
    auto pack = [&](const std::string& name, auto&& change) {
      const fs::path work = root / name;
      fs::create_directories(work);
      run("cp -a " + quoted(stage) + " " + quoted(work / kTop));
      fs::copy_file(KESH_NEXT_PROGRAM, work / kTop / "bin/kesh-volume",
                    fs::copy_options::overwrite_existing);
      run("strip " + quoted(work / kTop / "bin/kesh-volume"));
      change(work / kTop);
      const fs::path archive = work / (kTop + ".tar.gz");
      run("tar -czf " + quoted(archive) + " -C " + quoted(work) + " " + kTop);
      return archive;
    };
    good = pack("good", [](const fs::path&) {});
    noProgram = pack("no-program", [](const fs::path& t) { fs::remove(t / "bin/kesh-volume"); });
    broken = pack("broken", [](const fs::path& t) {
      fs::remove(t / "bin/kesh-volume");
      std::ofstream(t / "bin/kesh-volume")
          << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'kesh-volume " << kNext
          << "'; exit 0; }\nexit 3\n";
      fs::permissions(t / "bin/kesh-volume",
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    });
  }
};

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& archives = Archives::get();
    ASSERT_TRUE(fs::exists(archives.good)) << "no archive was made";
    data_ = fs::path(getenv("KESH_TEST_SESSION_DIR")) /
            ("update-install-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(data_);
    fs::create_directories(data_ / "config" / "kesh-volume");
    fs::create_directories(data_ / "Downloads");
    fs::create_directories(data_ / "server");
    apps_ = data_ / "Apps Folder";
    fs::create_directories(apps_);
    std::ofstream(data_ / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (data_ / "Downloads").string() << "\"\n";
    std::ofstream(data_ / "config" / "kesh-volume" / "defaults.ini")
        << "[Defaults]\nUpdateFirstCheckSeconds=3600\n";
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    // The windows' buttons are found through the accessibility bus.
    unsetenv("NO_AT_BRIDGE");
    unsetenv("GTK_A11Y");
    auto host = TestTrayHost::start();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }
  void TearDown() override {
    for (pid_t pid : {program_, namedOwner()}) {
      if (alive(pid)) kill(pid, SIGTERM);
    }
    if (program_ > 0) waitFor(program_, 10);
    waitUntil([] { return namedOwner() == 0; }, 10);
    server_.reset();
    host_.reset();
    if (std::exchange(mounted_, false)) umount2(apps_.c_str(), MNT_DETACH);
  }

  // The 0.2.8 installation, in apps_ (a small file system when `bytes` > 0).
  void install(std::uintmax_t bytes = 0) {
    if (bytes) {
      ASSERT_EQ(
          mount("tmpfs", apps_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()), 0)
          << "cannot mount a small file system";
      mounted_ = true;
    }
    installation_ = apps_ / "KeshVolume-0.2.8-linux-x86_64";
    run("cp -a " + quoted(Archives::get().stage) + " " + quoted(installation_));
    ASSERT_EQ(version(), "kesh-volume 0.2.8\n");
  }
  std::string version() const {
    return run(quoted(installation_ / "bin/kesh-volume") + " --version 2>&1");
  }
  std::uintmax_t treeBytes() const {
    std::uintmax_t bytes = 0;
    for (auto& e : fs::recursive_directory_iterator(Archives::get().stage))
      if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
  }

  // Serves a signed manifest of kNext whose archive is `archive` (as it is,
  // or with one byte changed after it was announced).
  void serve(const fs::path& archive, bool spoil = false) {
    const UpdateSettings& settings = builtInUpdateSettings();
    const std::string sha = sha256Of(archive);
    const auto size = static_cast<std::int64_t>(fs::file_size(archive));
    const std::string url = primaryUrl(settings.vendorHost, kNext, sha, settings.artifact);
    json manifestPayload = payload(kNext, settings);
    manifestPayload["platforms"][settings.platform] = {
        {"url", url}, {"sha256", sha}, {"size", size}};
    const fs::path dir = data_ / "server";
    const auto signer = TestSigner::fromPemFile(KESH_TEST_SIGNING_KEY);
    std::ofstream(dir / "manifest.json") << signer.manifest(manifestPayload.dump());
    fs::path served = archive;
    if (spoil) {
      served = dir / "spoilt.tar.gz";
      fs::copy_file(archive, served);
      std::fstream f(served, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f.put('\x5a');
    }
    const std::string archivePath = url.substr(url.find("/kesh-volume/releases/"));
    server_ = std::make_unique<LoopbackHttpsServer>(dir);
    ASSERT_TRUE(server_->running()) << server_->error();
    server_->answer(
        json{{"mode", "routes"},
             {"routes",
              {{kManifestPath, {{"mode", "body"}, {"body", (dir / "manifest.json").string()}}},
               {archivePath,
                {{"mode", "body"}, {"body", served.string()}, {"type", "application/gzip"}}}}}});
  }

  void startProgram() {
    program_ = launch((installation_ / "bin/kesh-volume").string(), {"--login"});
    ASSERT_TRUE(host_->waitForRegistrations(1, 30s)) << "the item never registered";
  }

  // Chooses "检查更新…" in the tray menu.
  void requestCheck() {
    ASSERT_TRUE(host_->aboutToShow(0));
    auto layout = host_->getLayout();
    ASSERT_TRUE(layout && layout->root.children.size() >= 4);
    auto sent = host_->event(layout->root.children[3].id, "clicked");
    ASSERT_TRUE(sent) << sent.error();
  }

  // The program's button named `name`, once it is on screen.
  std::optional<Widget> button(pid_t pid, const std::string& name, double seconds) {
    std::optional<Widget> found;
    waitUntil(
        [&] {
          for (auto& w : widgetsOnScreen())
            if (w.pid == pid && w.role == "push button" && w.name == name && w.width > 0) {
              found = w;
              return true;
            }
          return false;
        },
        seconds);
    return found;
  }
  // Clicks the button with the pointer until it has gone (each of the
  // window's buttons hides once pressed): a click that lands while the window
  // manager still places the window is not taken as done.
  // `took` tells that it did, where the button may come back at once.
  void click(pid_t pid, const std::string& name, double seconds = 30,
             std::function<bool()> took = nullptr) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto b = button(pid, name, attempt == 0 ? seconds : 5);
      if (!b) break;
      run("xdotool mousemove --sync " + std::to_string(b->centreX()) + " " +
          std::to_string(b->centreY()) + " click 1");
      if (waitUntil([&] { return (took && took()) || !button(pid, name, 0); }, 3)) return;
    }
    FAIL() << "no button \"" << name << "\" on screen to click, or it never took the click";
  }
  // The text of the update window's status line, read through the bus.
  std::string labels(pid_t pid) {
    std::string text;
    for (auto& w : widgetsOnScreen())
      if (w.pid == pid && w.role == "label") text += w.name + "\n";
    return text;
  }

  // From the request to the click on the install button.
  void downloadAndInstall() {
    ASSERT_NO_FATAL_FAILURE(requestCheck());
    ASSERT_NO_FATAL_FAILURE(click(program_, "下载"));
    ASSERT_NO_FATAL_FAILURE(click(program_, "安装并重新启动", 60));
  }

  std::string defaultsText() const {
    return readFile(data_ / "config" / "kesh-volume" / "defaults.ini");
  }
  std::vector<std::string> besideInstallation() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename().string());
    return names;
  }
  // The old program still runs from the old tree, which is whole.
  void expectOldInstallationRunsIntact() {
    EXPECT_TRUE(alive(program_)) << "the old program ended";
    EXPECT_EQ(namedOwner(), program_);
    EXPECT_EQ(version(), "kesh-volume 0.2.8\n");
    EXPECT_EQ(besideInstallation(), std::vector<std::string>{installation_.filename().string()})
        << "something was left beside the installation";
    EXPECT_EQ(defaultsText().find("KeshUpdateRelaunchPending"), std::string::npos);
  }

  fs::path data_;
  fs::path apps_;
  fs::path installation_;
  bool mounted_ = false;
  std::unique_ptr<TestTrayHost> host_;
  std::unique_ptr<LoopbackHttpsServer> server_;
  pid_t program_ = -1;
};

}  // namespace kesh::update_install
