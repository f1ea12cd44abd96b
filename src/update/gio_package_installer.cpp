#include "update/gio_package_installer.h"

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/application_id.h"
#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

namespace fs = std::filesystem;
using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

constexpr const char* kPackageKitName = "org.freedesktop.PackageKit";
constexpr const char* kPackageKitPath = "/org/freedesktop/PackageKit";
constexpr const char* kModify2 = "org.freedesktop.PackageKit.Modify2";
// No change from what the user chose in the package installer.
constexpr const char* kInteraction = "";

bool cancelled(const GErrorPtr& error) {
  return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Nobody answers Modify2: no owner and no service file, a service file whose
// program is missing or fails, or an owner of the name without the interface.
bool noProvider(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject",
      "org.freedesktop.DBus.Error.UnknownInterface"};
  for (std::string_view known : kNames)
    if (name == known) return true;
  return name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// The package installers name the user's cancel differently (Modify.Cancelled,
// Modify2.Error.Cancelled, and "Packagekit" in older ones); all end in
// "Cancelled" within PackageKit's namespace.
bool userCancelled(std::string_view name) {
  constexpr std::string_view prefix = "org.freedesktop.packagekit.";
  constexpr std::string_view last = ".Cancelled";
  return name.size() > prefix.size() + last.size() &&
         g_ascii_strncasecmp(name.data(), prefix.data(), prefix.size()) == 0 &&
         name.ends_with(last);
}

class GioPackageInstaller final : public UpdateInstaller {
 public:
  GioPackageInstaller() = default;
  ~GioPackageInstaller() override { g_cancellable_cancel(cancellable_.get()); }
  GioPackageInstaller(const GioPackageInstaller&) = delete;
  GioPackageInstaller& operator=(const GioPackageInstaller&) = delete;

  InstallKind kind() const override { return InstallKind::package; }

  void install(const fs::path& file, const UpdateRelease&, Done done) override {
    if (done_) return;
    done_ = std::move(done);
    // The package installer runs with another working folder.
    std::error_code ec;
    file_ = fs::absolute(file, ec);
    if (ec || !fs::is_regular_file(file_, ec))
      return fail("找不到下载的更新文件：" + file.string());
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), onBus, this);
  }

 private:
  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (cancelled(error)) return;  // the installer has gone
    auto* self = static_cast<GioPackageInstaller*>(data);
    if (!bus) return self->openWithDefaultHandler();
    const char* files[] = {self->file_.c_str(), nullptr};
    const std::string desktopId = std::string(kApplicationId) + ".desktop";
    // The answer comes when the user has closed the package installer, which
    // may take any time: no timeout.
    g_dbus_connection_call(bus.get(), kPackageKitName, kPackageKitPath, kModify2,
                           "InstallPackageFiles",
                           g_variant_new("(^asss@a{sv})", files, kInteraction, desktopId.c_str(),
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                           G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                           self->cancellable_.get(), onAnswer, self);
  }

  static void onAnswer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    GErrorPtr error(raw);
    if (cancelled(error)) return;
    auto* self = static_cast<GioPackageInstaller*>(data);
    if (reply) return self->finish({});
    GCharPtr name(g_dbus_error_get_remote_error(error.get()));
    const std::string_view remote = name ? name.get() : "";
    if (noProvider(remote)) return self->openWithDefaultHandler();
    if (userCancelled(remote)) return self->finish(unexpected(InstallError{"已取消安装", true}));
    g_dbus_error_strip_remote_error(error.get());
    self->fail(std::string("软件包安装程序未能安装更新：") + error->message);
  }

  void openWithDefaultHandler() {
    GCharPtr uri(g_filename_to_uri(file_.c_str(), nullptr, nullptr));
    if (!uri) return fail("无法打开更新文件：" + file_.string());
    g_app_info_launch_default_for_uri_async(uri.get(), nullptr, cancellable_.get(), onOpened, this);
  }

  static void onOpened(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    const bool opened = g_app_info_launch_default_for_uri_finish(result, &raw);
    GErrorPtr error(raw);
    if (cancelled(error)) return;
    auto* self = static_cast<GioPackageInstaller*>(data);
    if (opened) return self->finish({});
    self->fail(std::string("无法打开更新文件：") + (error ? error->message : ""));
  }

  void fail(const std::string& message) { finish(unexpected(InstallError{message})); }

  // The last thing done here: the callback may end this installer.
  void finish(Expected<void, InstallError> result) {
    std::exchange(done_, nullptr)(std::move(result));
  }

  GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  Done done_;
  fs::path file_;
};

}  // namespace

std::unique_ptr<UpdateInstaller> makeGioPackageInstaller() {
  return std::make_unique<GioPackageInstaller>();
}

}  // namespace kesh
