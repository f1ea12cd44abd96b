/*
 * Installs a downloaded archive over the running installation, then hands over to a second process
 * that watches the new program start. In the running program install() unpacks into a staging
 * folder, and the later steps follow from callbacks: check the tree, ask the new program for its
 * version, swap the trees, spawn the guard, quit. A step that fails ends in fail(), which reports
 * the outcome. The guard, runUpdateGuard(), gets what it needs as arguments, waits for the old
 * process to end, starts the new program and, if that does not take the application's bus name in
 * time, swaps the trees back.
 */
#include "update/gio_archive_installer.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/application_id.h"
#include "desktop/glib_key_file_defaults.h"
#include "desktop/gobject_ptr.h"
#include "update/app_updater.h"
#include "update/archive_install.h"
#include "update/update_client.h"

namespace kesh {

namespace {

namespace fs = std::filesystem;
using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;

// Unpacking a few megabytes takes well under this on any disk that still works.
constexpr unsigned kUnpackSeconds = 120;
constexpr unsigned kVersionSeconds = 10;
// Long enough for the window to show that the program restarts.
constexpr unsigned kQuitDelayMs = 150;
// How long the guard waits for the replaced program to end, then for the new
// one to own the name, then for a failed new one to end.
constexpr int kOldEndsMs = 10000;
constexpr unsigned kTakeOverSeconds = 12;
constexpr unsigned kKillGraceMs = 3000;

// The programs started here outlive the one that starts them: a session of
// their own keeps them out of its process group and its terminal's signals.
void newSession(gpointer) { setsid(); }

// The setsid in the child makes it the leader of a new process group whose id is its own pid. The
// guard relies on that when it signals a negative pid.
GObjectPtr<GSubprocessLauncher> launcher(GSubprocessFlags flags) {
  auto l = GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(flags));
  g_subprocess_launcher_set_child_setup(l.get(), newSession, nullptr, nullptr);
  return l;
}

// The pointers borrow from `args`, which must stay unchanged until the spawn has returned. The
// closing null ends the list for spawnv.
std::vector<const char*> argvOf(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

// One program run to its end with its output read, stopped after `seconds`.
// Owns itself from the start to the callback; the cancellable ends it
// without a callback.
struct CapturedRun {
  // `ran` stays false for a failed spawn, a timeout and an end by signal, so callers test it
  // before they trust `status`.
  struct Outcome {
    bool ran = false;   // started and ended by itself
    int status = -1;    // exit status when it exited
    std::string out;    // standard output
    std::string error;  // why it did not run or what it wrote to standard error
  };
  using Done = std::function<void(Outcome)>;

  GObjectPtr<GSubprocess> process;
  Done done;
  guint timer = 0;
  bool timedOut = false;

  // When the spawn fails, `done` is called before start() returns; otherwise it comes later from
  // the main loop. Callers therefore have their own state in place before they call.
  static void start(const std::vector<std::string>& args, unsigned seconds,
                    GCancellable* cancellable, Done done) {
    auto l = launcher(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                    G_SUBPROCESS_FLAGS_STDERR_PIPE));
    GError* raw = nullptr;
    auto process = GObjectPtr<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(l.get(), argvOf(args).data(), &raw));
    GErrorPtr error(raw);
    if (!process) {
      done(Outcome{false, -1, "", error ? error->message : args.front()});
      return;
    }
    auto run = std::make_unique<CapturedRun>();
    run->process = process;
    run->done = std::move(done);
    // The timer only borrows the run. The pending communicate call holds the ownership, released
    // to it just below, and onEnded takes it back.
    run->timer = g_timeout_add_seconds(seconds, onTimeout, run.get());
    g_subprocess_communicate_utf8_async(process.get(), nullptr, cancellable, onEnded,
                                        run.release());
  }

  // Forcing the exit does not report anything by itself: it makes the pending communicate call
  // finish, and onEnded then sees timedOut. `timer` is zeroed because returning G_SOURCE_REMOVE
  // ends the source, and onEnded must not remove it a second time.
  static gboolean onTimeout(gpointer data) {
    auto* run = static_cast<CapturedRun*>(data);
    run->timer = 0;
    run->timedOut = true;
    g_subprocess_force_exit(run->process.get());
    return G_SOURCE_REMOVE;
  }

  static void onEnded(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership back, so the run is freed on every path out of here.
    std::unique_ptr<CapturedRun> run(static_cast<CapturedRun*>(data));
    if (run->timer) g_source_remove(run->timer);
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* raw = nullptr;
    const bool ok =
        g_subprocess_communicate_utf8_finish(run->process.get(), result, &out, &err, &raw);
    GCharPtr outText(out), errText(err);
    GErrorPtr error(raw);
    // The callback in `done` holds a pointer to the installer, which cancels in its destructor, so
    // it must not be called now. The child is still running at this point and is ended here.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_subprocess_force_exit(run->process.get());
      return;  // the installer has gone
    }
    Outcome outcome;
    outcome.out = outText ? outText.get() : "";
    if (!ok) {
      outcome.error = error ? error->message : "";
    } else if (run->timedOut) {
      outcome.error = "超时";
    } else if (g_subprocess_get_if_exited(run->process.get())) {
      outcome.ran = true;
      outcome.status = g_subprocess_get_exit_status(run->process.get());
      outcome.error = errText ? errText.get() : "";
    } else {
      outcome.error = "被信号终止";
    }
    run->done(std::move(outcome));
  }
};

// The last line of a program's complaint, enough to tell a full disk from a
// broken archive.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // "tar: x\ntar: y\n" becomes "tar: y"; a text of one line stays whole.
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  return text;
}

// Runs one install at a time. A set done_ marks the install as running, and the other members
// carry its state from one callback to the next, all on the main loop's thread.
class GioArchiveInstaller final : public UpdateInstaller {
 public:
  GioArchiveInstaller(fs::path prefix, std::unique_ptr<Defaults> defaults,
                      std::function<void()> quit)
      : prefix_(std::move(prefix)), defaults_(std::move(defaults)), quit_(std::move(quit)) {}
  ~GioArchiveInstaller() override {
    // The child callbacks and the quit timer hold `this`. Cancelling makes onEnded return without
    // calling back, and the timer is removed so that it cannot fire on a destroyed object.
    g_cancellable_cancel(cancellable_.get());
    if (quitTimer_) g_source_remove(quitTimer_);
  }
  GioArchiveInstaller(const GioArchiveInstaller&) = delete;
  GioArchiveInstaller& operator=(const GioArchiveInstaller&) = delete;

  InstallKind kind() const override { return InstallKind::archive; }

  void install(const fs::path& file, const UpdateRelease& release, Done done) override {
    // A request during a running install is dropped, and its own `done` is never called.
    if (done_) return;
    done_ = std::move(done);
    release_ = release;
    const auto top = archive_install::topFolderFor(release);
    if (!top) return fail("更新文件不是 .tar.gz 安装包");
    top_ = *top;
    // Whatever an install that stopped midway left beside the installation.
    archive_install::removeLeftovers(*defaults_, prefix_);
    auto staging = archive_install::makeStaging(prefix_);
    if (!staging) return fail(staging.error().message);
    staging_ = *staging;
    // The arguments go to tar as a list with no shell between, so spaces in a path need no
    // quoting. --no-same-owner gives the files to the user who unpacks them, which matters when
    // that is root.
    CapturedRun::start({"tar", "-xzf", file.string(), "-C", staging_.string(), "--no-same-owner"},
                       kUnpackSeconds, cancellable_.get(),
                       [this](CapturedRun::Outcome o) { unpacked(std::move(o)); });
  }

 private:
  void unpacked(CapturedRun::Outcome outcome) {
    if (!outcome.ran || outcome.status != 0)
      return fail("解包失败：" + lastLine(outcome.error.empty() ? "tar" : outcome.error));
    auto tree = archive_install::checkUnpacked(staging_, top_);
    if (!tree) return fail(tree.error().message);
    tree_ = *tree;
    // Runs the new program from the staging folder while the installation is still untouched. This
    // shows both that it starts on this system and which version it is.
    CapturedRun::start({(tree_ / "bin" / "kesh-volume").string(), "--version"}, kVersionSeconds,
                       cancellable_.get(),
                       [this](CapturedRun::Outcome o) { versionRead(std::move(o)); });
  }

  void versionRead(CapturedRun::Outcome outcome) {
    // The whole output has to match, line break included: for release 1.4.0 that is "kesh-volume
    // 1.4.0\n".
    const std::string expected = "kesh-volume " + release_.version + "\n";
    if (!outcome.ran || outcome.status != 0)
      return fail("新版本的程序无法运行：" + lastLine(outcome.error));
    if (outcome.out != expected)
      return fail("安装包中的程序不是版本 " + release_.version + "（" + lastLine(outcome.out) +
                  "）");
    swap();
  }

  void swap() {
    // The store names the staging folder before the swap: whichever tree it
    // holds after a power cut is the one to remove.
    if (auto w = defaults_->writeText(archive_install::kPreviousTreeKey, staging_.string()); !w)
      return fail("无法保存设置：" + w.error().message);
    // The new tree's data has to be on disk before the rename. In the other order a power cut
    // could leave the installation's path naming files whose contents were never written.
    if (auto f = archive_install::flush(staging_); !f) return fail(f.error().message);
    if (auto x = archive_install::exchange(prefix_, tree_); !x) return fail(x.error().message);
    // From here tree_ holds the running program's tree.
    swapped_ = true;
    // Set before the guard exists, because the guard removes this flag when the new program fails
    // to take over.
    if (auto w = defaults_->writeFlag(defaults_key::kKeshUpdateRelaunchPending, true); !w)
      return fail("无法保存设置：" + w.error().message);
    // The swap has moved the running program's file, but /proc/self/exe still leads to it, so the
    // guard runs the old version's code. The order of the arguments is fixed by runUpdateGuard(),
    // which reads the pid, the installation, the replaced tree and the version from argv[2] to
    // argv[5].
    const std::vector<std::string> guard = {"/proc/self/exe",         "--finish-update",
                                            std::to_string(getpid()), prefix_.string(),
                                            tree_.string(),           release_.version};
    auto l = launcher(G_SUBPROCESS_FLAGS_NONE);
    GError* raw = nullptr;
    auto process = GObjectPtr<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(l.get(), argvOf(guard).data(), &raw));
    GErrorPtr error(raw);
    if (!process) return fail(std::string("无法重新启动：") + (error ? error->message : ""));
    // The guard starts the new program once this one has ended.
    std::exchange(done_, nullptr)(Expected<void, InstallError>{});
    // The installer has to survive the callback just made, since the timer's id is stored in it
    // and the timer calls back into it.
    quitTimer_ = g_timeout_add(kQuitDelayMs, onQuit, this);
  }

  static gboolean onQuit(gpointer self) {
    auto* installer = static_cast<GioArchiveInstaller*>(self);
    // Cleared before quit_ runs: if that destroys the installer, the destructor must not try to
    // remove the source that is being dispatched.
    installer->quitTimer_ = 0;
    if (installer->quit_) installer->quit_();
    return G_SOURCE_REMOVE;
  }

  // Reports the failure after undoing the install's steps. The order matters: after a swap the
  // staging folder holds the running program's tree, so the swap back comes before the folder is
  // removed. With staging_ still empty there is nothing to undo.
  void fail(const std::string& message) {
    if (swapped_) {
      // Back to the tree that runs; the new one goes with the staging folder.
      (void)archive_install::exchange(prefix_, tree_);
      (void)defaults_->remove(defaults_key::kKeshUpdateRelaunchPending);
      swapped_ = false;
    }
    if (!staging_.empty()) {
      std::error_code ec;
      fs::remove_all(staging_, ec);
      (void)defaults_->remove(archive_install::kPreviousTreeKey);
      staging_.clear();
    }
    // done_ is emptied before the call, so the callback may start another install at once.
    std::exchange(done_, nullptr)(unexpected(InstallError{message}));
  }

  fs::path prefix_;
  std::unique_ptr<Defaults> defaults_;
  std::function<void()> quit_;
  Done done_;
  UpdateRelease release_;
  std::string top_;
  // Empty while there is no staging folder to clean up.
  fs::path staging_;
  fs::path tree_;
  bool swapped_ = false;
  guint quitTimer_ = 0;
  // Shared by both child runs, unpacking and reading the version.
  GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
};

// --- the guard

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
// Dropping the reference alone would leave an attached source in its context, free to fire later;
// destroying it detaches it first.
struct SourceDrop {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDrop>;

// Runs `loop` until it quits or `ms` have passed.
void runFor(GMainContext* context, GMainLoop* loop, unsigned ms, GSourceFunc onEnd, gpointer data) {
  // The timer goes to the guard's own context, which g_timeout_add would not use. onEnd has to
  // quit the loop itself. A timer that has not fired is destroyed on return, so it cannot cut a
  // later wait short.
  SourcePtr timer(g_timeout_source_new(ms));
  g_source_set_callback(timer.get(), onEnd, data, nullptr);
  g_source_attach(timer.get(), context);
  g_main_loop_run(loop);
}

// A program that has ended but that its parent has not yet waited for (a
// zombie) holds nothing any more: it counts as ended.
bool alive(pid_t pid) {
  // Signal 0 only asks whether the process exists. EPERM means that it does but belongs to someone
  // else.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  gchar* stat = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &stat, nullptr,
                           nullptr))
    return true;
  GCharPtr owned(stat);
  // The program's name stands in parentheses and may itself hold spaces or ")", so the state is
  // looked for after the last one: "42 (a) b) Z 1" yields 'Z'.
  const char* end = std::strrchr(stat, ')');
  return !(end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X'));
}

// Polls every 20 ms, because the process waited for is not the guard's child and cannot be waited
// on. With 10000 ms that is at most 500 sleeps.
void waitForEnd(pid_t pid, int ms) {
  for (int waited = 0; waited < ms && alive(pid); waited += 20) g_usleep(20 * 1000);
}

// The state the guard's callbacks share. Each wait ends by quitting `loop`, and tookOver, ended
// and why then tell the code after it what happened.
struct Guard {
  fs::path prefix;
  fs::path oldTree;
  std::string version;
  GObjectPtr<GSubprocess> child;
  pid_t childPid = 0;
  GObjectPtr<GDBusConnection> bus;
  GMainLoop* loop = nullptr;
  bool tookOver = false;
  bool ended = false;
  std::string why;

  // Someone owning the name is not enough: the bus is asked for the owner's pid, and only the
  // program started here counts. A failed call leaves pid at 0, which matches no started child,
  // and the wait goes on.
  static void onAppeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                         gpointer data) {
    auto* g = static_cast<Guard*>(data);
    GError* raw = nullptr;
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
    GErrorPtr error(raw);
    guint32 pid = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &pid);
    if (static_cast<pid_t>(pid) != g->childPid) return;
    g->tookOver = true;
    g_main_loop_quit(g->loop);
  }

  static void onChildEnded(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &raw);
    GErrorPtr error(raw);
    if (!waited) return;  // cancelled: the guard is done with it
    auto* g = static_cast<Guard*>(data);
    g->ended = true;
    if (g->tookOver) return;
    GSubprocess* p = G_SUBPROCESS(source);
    // An earlier reason is kept. After a timeout the child ends because the guard stops it, and
    // that signal would hide the real cause.
    if (g->why.empty())
      g->why = g_subprocess_get_if_exited(p)
                   ? "程序退出，状态 " + std::to_string(g_subprocess_get_exit_status(p))
                   : "程序被信号 " + std::to_string(g_subprocess_get_term_sig(p)) + " 终止";
    g_main_loop_quit(g->loop);
  }

  static gboolean onTimeout(gpointer data) {
    auto* g = static_cast<Guard*>(data);
    g->why = std::to_string(kTakeOverSeconds) + " 秒内没有启动";
    g_main_loop_quit(g->loop);
    return G_SOURCE_REMOVE;
  }

  // Leaves `why` alone, as the reason for the failure is already known when the grace period runs.
  static gboolean onGrace(gpointer data) {
    g_main_loop_quit(static_cast<Guard*>(data)->loop);
    return G_SOURCE_REMOVE;
  }

  bool start(const std::vector<std::string>& args) {
    auto l = launcher(G_SUBPROCESS_FLAGS_NONE);
    GError* raw = nullptr;
    child = GObjectPtr<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(l.get(), argvOf(args).data(), &raw));
    GErrorPtr error(raw);
    if (!child) {
      why = error ? error->message : "无法启动";
      return false;
    }
    // On Unix the identifier is the pid in decimal. It is compared with the name's owner and used
    // to signal the child.
    std::from_chars(g_subprocess_get_identifier(child.get()),
                    g_subprocess_get_identifier(child.get()) +
                        std::strlen(g_subprocess_get_identifier(child.get())),
                    childPid);
    return true;
  }
};

}  // namespace

// The installer takes over `defaults`. `quit` is expected to end the program: the guard waits
// kOldEndsMs for that and then kills the process.
std::unique_ptr<UpdateInstaller> makeGioArchiveInstaller(fs::path prefix,
                                                         std::unique_ptr<Defaults> defaults,
                                                         std::function<void()> quit) {
  return std::make_unique<GioArchiveInstaller>(std::move(prefix), std::move(defaults),
                                               std::move(quit));
}

// Entered in the process that swap() spawns. Returns 2 for arguments it refuses, 1 when the new
// program did not take over, and 0 when it did.
int runUpdateGuard(int argc, char** argv) {
  if (argc != 6) return 2;
  pid_t oldPid = 0;
  const std::string_view pidText = argv[2];
  // A pid of 0 or below would address whole process groups in kill(), and 1 is the init process,
  // so these are refused before any signal is sent.
  if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), oldPid).ec != std::errc{} ||
      oldPid <= 1)
    return 2;
  Guard g;
  g.prefix = argv[3];
  g.oldTree = argv[4];
  g.version = argv[5];
  // Only ever swaps a staging folder's tree with the installation beside it.
  if (!g.prefix.is_absolute() ||
      !archive_install::isStagingBeside(g.oldTree.parent_path(), g.prefix))
    return 2;

  // The replaced program owns the application's name until it has ended.
  waitForEnd(oldPid, kOldEndsMs);
  if (alive(oldPid)) {
    kill(oldPid, SIGKILL);
    waitForEnd(oldPid, 2000);
  }

  std::unique_ptr<GMainContext, ContextUnref> owned(g_main_context_new());
  GMainContext* context = owned.get();
  // The name watch and the child wait deliver their callbacks to the context that is the thread's
  // default when they are set up, so this has to come before both.
  g_main_context_push_thread_default(context);
  std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(context, FALSE));
  g.loop = loop.get();
  GError* raw = nullptr;
  g.bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr busError(raw);
  const fs::path program = g.prefix / "bin" / "kesh-volume";
  GObjectPtr<GCancellable> waiting = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  guint watch = 0;
  // With no bus a takeover could not be seen, so the new program is not started and the code below
  // puts the old tree back.
  if (!g.bus) {
    g.why = busError ? busError->message : "no session bus";
  } else {
    // The watch comes before the start, yet onAppeared runs only while runFor() turns the loop. By
    // then childPid is set.
    watch =
        g_bus_watch_name_on_connection(g.bus.get(), kApplicationId, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       Guard::onAppeared, nullptr, &g, nullptr);
    if (g.start({program.string()})) {
      g_subprocess_wait_async(g.child.get(), waiting.get(), Guard::onChildEnded, &g);
      runFor(context, g.loop, kTakeOverSeconds * 1000, Guard::onTimeout, &g);
    }
  }

  // Neither outcome deletes the staging folder here. The store still names it under
  // kPreviousTreeKey, where removeLeftovers() looks.
  int status = 0;
  if (!g.tookOver) {
    status = 1;
    if (g.child && !g.ended) {
      // The negative pid reaches the group the child leads, and with it helpers that stayed in
      // that group.
      kill(-g.childPid, SIGTERM);
      kill(g.childPid, SIGTERM);
      runFor(context, g.loop, kKillGraceMs, Guard::onGrace, &g);  // until it ends
      if (!g.ended) {
        kill(-g.childPid, SIGKILL);
        kill(g.childPid, SIGKILL);
      }
    }
    auto defaults = makeGLibKeyFileDefaults();
    (void)defaults->remove(defaults_key::kKeshUpdateRelaunchPending);
    if (auto back = archive_install::exchange(g.prefix, g.oldTree); back) {
      (void)defaults->writeText(AppUpdater::kInstallFailedKey,
                                "新版本 " + g.version + " 未能启动（" + g.why + "），已恢复为 " +
                                    std::string(UpdateClient::currentVersion) + "。");
      // Started after the failure text is in the store, so the restored program can find it when
      // it starts.
      Guard again;
      again.start({program.string(), "--login"});
    } else {
      g_warning("cannot put the previous version back: %s", back.error().message.c_str());
    }
  }
  // Cancelling makes a pending wait finish with an error, and the loop below delivers that
  // callback while `g` still exists. It has to run before the context is popped and freed.
  g_cancellable_cancel(waiting.get());
  if (watch) g_bus_unwatch_name(watch);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return status;
}

}  // namespace kesh
