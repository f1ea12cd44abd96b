// The package installer on the test session's private bus: against a
// stand-in of PackageKit's session interface (a GDBus object of this process
// that owns org.freedesktop.PackageKit on a connection of its own, as a
// software centre would), and, where nobody provides that interface, through
// the default handler of the file's type: a desktop entry of the test's own
// in XDG_DATA_HOME whose program writes down what it was given.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/session_support.h"
#include "support/temporary_folder.h"
#include "update/gio_package_installer.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GStrvPtr;
using desktop::GVariantPtr;
using kesh::testing::readBytes;
using kesh::testing::TemporaryFolder;
using kesh::testing::writeBytes;
using test::pumpFor;
using test::pumpUntil;

constexpr const char* kName = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kDeb = "KeshVolume-0.3.0-linux-x86_64.deb";
// The method as PackageKit's session interface declares it.
constexpr const char* kModify2Xml = R"(<node>
  <interface name="org.freedesktop.PackageKit.Modify2">
    <method name="InstallPackageFiles">
      <arg type="as" name="files" direction="in"/>
      <arg type="s" name="interaction" direction="in"/>
      <arg type="s" name="desktop_id" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

GVariantPtr callBus(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  GErrorPtr error(raw);
  EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
  return reply;
}

// One InstallPackageFiles call as the stand-in received it.
struct Call {
  std::vector<std::string> files;
  std::string interaction;
  std::string desktopId;
  std::string platformData;  // printed with its type
};

// Owns the name on its own bus connection and answers InstallPackageFiles
// with success, with a given error, or only when told (the user still busy
// in the package installer). Without Modify2 it owns the name and exports
// nothing, as a program that offers only older interfaces.
class PackageKitStandIn {
 public:
  explicit PackageKitStandIn(bool withModify2 = true) {
    GError* raw = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (address)
      bus_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus_) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    if (withModify2) {
      node_.reset(g_dbus_node_info_new_for_xml(kModify2Xml, nullptr));
      static const GDBusInterfaceVTable vtable{onMethodCall, nullptr, nullptr, {}};
      registration_ = g_dbus_connection_register_object(bus_.get(), kPath, node_->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
      EXPECT_NE(registration_, 0u);
    }
    // 4: do not queue; 1: the primary owner.
    GVariantPtr reply = callBus(bus_.get(), "RequestName", g_variant_new("(su)", kName, 4u));
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    EXPECT_EQ(answer, 1u) << "cannot own " << kName;
  }

  ~PackageKitStandIn() {
    if (!bus_) return;
    if (held_) answerHeld();
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
    // Given up before the next test asks the bus who owns the name.
    callBus(bus_.get(), "ReleaseName", g_variant_new("(s)", kName));
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  PackageKitStandIn(const PackageKitStandIn&) = delete;
  PackageKitStandIn& operator=(const PackageKitStandIn&) = delete;

  // What the calls after this one get: an error, or no answer yet.
  void answerWithError(std::string name, std::string message) {
    errorName_ = std::move(name);
    errorMessage_ = std::move(message);
  }
  void holdAnswers() { hold_ = true; }
  // Answers the call held back, with success.
  void answerHeld() {
    if (!held_) {
      ADD_FAILURE() << "no call is waiting";
      return;
    }
    g_dbus_method_invocation_return_value(g_object_ref(held_.get()), nullptr);
    held_.reset();
  }
  bool holding() const { return bool(held_); }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<PackageKitStandIn*>(data);
    EXPECT_STREQ(method, "InstallPackageFiles");
    gchar** files = nullptr;
    const gchar* interaction = nullptr;
    const gchar* desktopId = nullptr;
    GVariant* platform = nullptr;
    g_variant_get(parameters, "(^as&s&s@a{sv})", &files, &interaction, &desktopId, &platform);
    GStrvPtr filesOwner(files);
    GVariantPtr platformOwner(platform);
    GCharPtr printed(g_variant_print(platform, TRUE));
    Call call{{}, interaction, desktopId, printed.get()};
    for (gchar** f = files; *f; ++f) call.files.emplace_back(*f);
    self->calls_.push_back(std::move(call));
    if (self->hold_) {
      self->held_ = GObjectPtr<GDBusMethodInvocation>::adopt(invocation);
    } else if (!self->errorName_.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, self->errorName_.c_str(),
                                                 self->errorMessage_.c_str());
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter> node_;
  guint registration_ = 0;
  std::string errorName_, errorMessage_;
  bool hold_ = false;
  GObjectPtr<GDBusMethodInvocation> held_;
  std::vector<Call> calls_;
};

using Result = Expected<void, InstallError>;

class GioPackageInstallerTest : public ::testing::Test {
 protected:
  // GIO reads the XDG folders once per process, so they are set before its
  // first use: the test's handler as the only application, the machine's
  // MIME database to tell a .deb by its name, and no configuration.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TemporaryFolder>();
    const fs::path root = folder_->path();
    fs::create_directories(root / "system");
    fs::create_directories(root / "config");
    fs::create_directories(root / "config-system");
    fs::create_symlink("/usr/share/mime", root / "system" / "mime");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config-system").c_str(), 1);

    const fs::path handler = root / "open-package";
    writeBytes(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened().string() +
                            ".part' && mv '" + opened().string() + ".part' '" + opened().string() +
                            "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    const fs::path applications = root / "data" / "applications";
    writeBytes(applications / "kesh-test-package-installer.desktop",
               "[Desktop Entry]\nType=Application\nName=Test package installer\nExec=" +
                   handler.string() + " %f\nMimeType=application/vnd.debian.binary-package;\n");
    writeBytes(applications / "mimeapps.list",
               "[Default Applications]\napplication/vnd.debian.binary-package="
               "kesh-test-package-installer.desktop\n");
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static fs::path opened() { return folder_->path() / "opened"; }
  static fs::path downloads() { return folder_->path() / "downloads"; }

  void SetUp() override {
    fs::remove(opened());
    writeBytes(downloads() / kDeb, "!<arch>\ndebian-binary   0           0     0     100644  4\n");
  }

  // Starts an install of `file` whose answer lands in `result`.
  void start(UpdateInstaller& installer, const fs::path& file, std::optional<Result>& result) {
    const UpdateRelease release{"0.3.0", "",
                                std::string("https://downloads.kesh-test.invalid/") + kDeb,
                                std::string(64, 'a'), 100};
    installer.install(file, release, [&result](Result r) {
      EXPECT_FALSE(result) << "answered twice";
      result = std::move(r);
    });
  }

  Result install(const fs::path& file) {
    auto installer = makeGioPackageInstaller();
    EXPECT_EQ(installer->kind(), InstallKind::package);
    std::optional<Result> result;
    start(*installer, file, result);
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }, 20)) << "no answer for " << file;
    return result.value_or(Result(unexpected(InstallError{"no answer"})));
  }

  // What the default handler was given, once it has run.
  std::string handlerArguments() {
    pumpUntil([] { return fs::exists(opened()); }, 20);
    return readBytes(opened());
  }

  static inline std::unique_ptr<TemporaryFolder> folder_;
};

TEST_F(GioPackageInstallerTest, HandsTheAbsolutePathAndTheProgramsIdToPackageKit) {
  PackageKitStandIn packageKit;
  // The download named relative to this process's folder reaches the
  // package installer, which runs elsewhere, as an absolute path.
  const fs::path before = fs::current_path();
  fs::current_path(downloads());
  const Result result = install(kDeb);
  fs::current_path(before);

  EXPECT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(packageKit.calls().size(), 1u);
  const Call& call = packageKit.calls().front();
  EXPECT_EQ(call.files, std::vector<std::string>{(downloads() / kDeb).string()});
  EXPECT_EQ(call.desktopId, "com.quorbel.keshvolume.desktop");
  EXPECT_EQ(call.interaction, "");
  EXPECT_EQ(call.platformData, "@a{sv} {}");
  pumpFor(0.3);
  EXPECT_FALSE(fs::exists(opened())) << "the default handler opened the file as well";
}

// The package installer's refusals: a cancel is the user's choice and no
// failure; anything else fails with the installer's own reason.
TEST_F(GioPackageInstallerTest, ReportsTheInstallersRefusalAsCancelOrFailure) {
  struct Case {
    const char* error;
    const char* message;
    bool cancelled;
  };
  const Case cases[] = {
      {"org.freedesktop.PackageKit.Modify2.Error.Cancelled", "The user cancelled", true},
      {"org.freedesktop.PackageKit.Modify.Cancelled", "Cancelled", true},
      {"org.freedesktop.Packagekit.Modify.Cancelled", "Cancelled", true},
      {"org.freedesktop.PackageKit.Modify.Failed", "kesh-volume needs libwebkit2gtk-4.1-0", false},
      {"org.freedesktop.PackageKit.Denied", "Not authorized to install files", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PackageKitStandIn packageKit;
    packageKit.answerWithError(c.error, c.message);
    const Result result = install(downloads() / kDeb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().cancelled, c.cancelled);
    if (!c.cancelled) {
      EXPECT_NE(result.error().message.find(c.message), std::string::npos)
          << result.error().message;
      EXPECT_EQ(result.error().message.find(c.error), std::string::npos)
          << "the bus error's name reaches the window: " << result.error().message;
    }
    EXPECT_EQ(packageKit.calls().size(), 1u);
  }
  pumpFor(0.3);
  EXPECT_FALSE(fs::exists(opened())) << "a refusal opened the file elsewhere";
}

// The user may keep the package installer open for as long as they like:
// past the bus library's default call timeout (25 s) the program keeps
// running, ignores a second request and takes the answer when it comes.
TEST_F(GioPackageInstallerTest, WaitsForTheUserWithoutBlockingOrTimingOut) {
  PackageKitStandIn packageKit;
  packageKit.holdAnswers();
  auto installer = makeGioPackageInstaller();
  std::optional<Result> first, second;
  start(*installer, downloads() / kDeb, first);
  ASSERT_TRUE(pumpUntil([&] { return packageKit.holding(); }, 20));
  start(*installer, downloads() / kDeb, second);

  int ticks = 0;
  const guint ticker = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  pumpFor(27);
  g_source_remove(ticker);
  EXPECT_GT(ticks, 200) << "the main loop stalled while the package installer was open";
  EXPECT_FALSE(first) << "answered before the package installer did";
  EXPECT_FALSE(second);

  packageKit.answerHeld();
  ASSERT_TRUE(pumpUntil([&] { return first.has_value(); }, 20));
  EXPECT_TRUE(first->has_value()) << first->error().message;
  pumpFor(0.3);
  EXPECT_FALSE(second) << "a request made while one ran was answered";
  EXPECT_EQ(packageKit.calls().size(), 1u);
}

TEST_F(GioPackageInstallerTest, AnInstallerGoneBeforeTheAnswerHearsNothing) {
  PackageKitStandIn packageKit;
  packageKit.holdAnswers();
  std::optional<Result> result;
  {
    auto installer = makeGioPackageInstaller();
    start(*installer, downloads() / kDeb, result);
    ASSERT_TRUE(pumpUntil([&] { return packageKit.holding(); }, 20));
  }
  packageKit.answerHeld();
  pumpFor(0.5);
  EXPECT_FALSE(result);
}

// Nobody provides Modify2: the file goes to its default handler, and the
// install counts as done when that handler started.
TEST_F(GioPackageInstallerTest, OpensTheFileWithItsDefaultHandlerWhereNobodyProvidesModify2) {
  const std::string expected = (downloads() / kDeb).string() + "\n";
  {
    SCOPED_TRACE("nobody owns the name");
    const Result result = install(downloads() / kDeb);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(handlerArguments(), expected);
  }
  {
    SCOPED_TRACE("the owner of the name has no Modify2");
    fs::remove(opened());
    PackageKitStandIn olderInterfacesOnly(false);
    const Result result = install(downloads() / kDeb);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(handlerArguments(), expected);
  }
  {
    // Last: the bus keeps the service file in mind after this.
    SCOPED_TRACE("a service file names a program that is not there");
    fs::remove(opened());
    const char* services = std::getenv("KESH_TEST_BUS_SERVICES");
    ASSERT_NE(services, nullptr);
    const fs::path service = fs::path(services) / "org.freedesktop.PackageKit.service";
    writeBytes(service, std::string("[D-BUS Service]\nName=") + kName +
                            "\nExec=" + (folder_->path() / "no-such-program").string() + "\n");
    const Result result = install(downloads() / kDeb);
    fs::remove(service);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(handlerArguments(), expected);
  }
}

TEST_F(GioPackageInstallerTest, FailsWithAReasonWhenTheFileIsGoneOrNothingOpensIt) {
  {
    SCOPED_TRACE("the download is gone");
    PackageKitStandIn packageKit;
    const fs::path gone = downloads() / "KeshVolume-0.3.1-linux-x86_64.deb";
    const Result result = install(gone);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_NE(result.error().message.find(gone.string()), std::string::npos)
        << result.error().message;
    EXPECT_TRUE(packageKit.calls().empty());
  }
  {
    SCOPED_TRACE("no handler for the file's type");
    const fs::path rpm = downloads() / "KeshVolume-0.3.0-linux-x86_64.rpm";
    writeBytes(rpm, "not a package");
    const Result result = install(rpm);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_NE(result.error().message.find("无法打开更新文件"), std::string::npos)
        << result.error().message;
    pumpFor(0.3);
    EXPECT_FALSE(fs::exists(opened()));
  }
}

}  // namespace
}  // namespace kesh
