/*
 * Copies one Wayland output over and over through wlroots' screencopy and hands each finished copy
 * to a callback. start() connects, binds the globals, picks the output and requests the first
 * frame on the caller's thread; after that run() dispatches events on the watch's own thread. A
 * frame's handlers take its buffer layout, flags and damage, and the ready handler reports it and
 * requests the next, which keeps the chain going. The handlers use State without a lock because
 * one thread dispatches at a time; the failure text is locked, as other threads read it.
 */
#include "screen_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "screencopy-client.h"

namespace kesh::test {

namespace {

// Makes a unique_ptr deleter of a C destroy function. The function is part of the type, so the
// pointer need not store it.
template <auto Destroy>
struct Release {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};

using Clock = std::chrono::steady_clock;

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A shared-memory wl_buffer of one size and format, mapped here too.
struct ShmBuffer {
  // Any early return leaves `buffer` null, which is how onBuffer learns of the failure. The size
  // is widened before multiplying: a stride of 5120 and 800 rows give 4096000 bytes.
  ShmBuffer(wl_shm* shm, std::uint32_t format, int width, int height, int stride)
      : width(width),
        height(height),
        stride(stride),
        format(format),
        size(std::size_t(stride) * height),
        fd(memfd_create("kesh-screen-watch", MFD_CLOEXEC)) {
    if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return;
    // The mapping must be shared, or the compositor's writes through the same memory file would
    // not show up here.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return;
    data = static_cast<std::uint8_t*>(p);
    pool.reset(wl_shm_create_pool(shm, fd.get(), static_cast<int32_t>(size)));
    buffer.reset(wl_shm_pool_create_buffer(pool.get(), 0, width, height, stride, format));
  }
  // `data` is still null if the constructor gave up before mapping, and then there is nothing to
  // unmap.
  ~ShmBuffer() {
    buffer.reset();
    pool.reset();
    if (data) munmap(data, size);
  }
  bool fits(std::uint32_t f, int w, int h, int s) const {
    return buffer && f == format && w == width && h == height && s == stride;
  }

  int width, height, stride;
  std::uint32_t format;
  std::size_t size;
  Fd fd;
  std::uint8_t* data = nullptr;
  std::unique_ptr<wl_shm_pool, Release<wl_shm_pool_destroy>> pool;
  std::unique_ptr<wl_buffer, Release<wl_buffer_destroy>> buffer;
};

// One of the compositor's outputs, with the name it gives it (wl_output 4).
struct NamedOutput {
  std::unique_ptr<wl_output, Release<wl_output_destroy>> output;
  std::string name;

  static void onGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t) {}
  static void onMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
  static void onDone(void*, wl_output*) {}
  static void onScale(void*, wl_output*, std::int32_t) {}
  static void onName(void* data, wl_output*, const char* name) {
    static_cast<NamedOutput*>(data)->name = name;
  }
  static void onDescription(void*, wl_output*, const char*) {}
  // libwayland keeps a pointer to the listener, so it needs static storage, and it aborts on an
  // event whose handler is null, hence the empty handlers.
  static constexpr wl_output_listener kListener{&onGeometry, &onMode, &onDone,
                                                &onScale,    &onName, &onDescription};
};

}  // namespace

// The listeners get this object's address as their data, so it must not move while the display is
// in use; ScreenWatch holds it by pointer.
struct ScreenWatch::State {
  OnFrame onFrame;
  bool withPixels;
  std::string wanted;  // the output's name; empty: the first
  std::unique_ptr<wl_display, Release<wl_display_disconnect>> display;
  std::unique_ptr<wl_registry, Release<wl_registry_destroy>> registry;
  std::unique_ptr<wl_shm, Release<wl_shm_destroy>> shm;
  std::vector<std::unique_ptr<NamedOutput>> outputs;  // in the order the compositor lists them
  // Borrowed from `outputs`, whose entries stay until the watch is destroyed, as onGlobalRemove
  // drops none.
  wl_output* output = nullptr;                        // the one followed, among them
  std::unique_ptr<zwlr_screencopy_manager_v1, Release<zwlr_screencopy_manager_v1_destroy>> manager;
  std::unique_ptr<zwlr_screencopy_frame_v1, Release<zwlr_screencopy_frame_v1_destroy>> frame;
  std::unique_ptr<ShmBuffer> buffer;
  // run() sleeps in poll without a timeout, so setting `stop` alone would not wake it; a write to
  // this descriptor does.
  Fd stopFd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stop{false};

  // The frame being copied.
  ScreenBox damage;
  bool yInvert = false;

  mutable std::mutex mutex;
  std::optional<std::string> failure;

  void capture() {
    // Damage and flags belong to a single frame. Since onDamage only ever enlarges the box, a
    // leftover one would spread into the next report.
    damage = {};
    yInvert = false;
    // A frame object serves one copy, so every capture makes a new one and destroys the last. The
    // 0 leaves the cursor out of the picture.
    frame.reset(zwlr_screencopy_manager_v1_capture_output(manager.get(), 0, output));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &kFrameListener, this);
  }
  // Nothing is torn down here, as handlers call this in the middle of a dispatch; run() leaves its
  // loop when it next tests `stop`.
  void fail(std::string why) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
    stop = true;
  }

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* s = static_cast<State*>(data);
    const std::string_view iface(interface);
    if (iface == wl_shm_interface.name && !s->shm) {
      s->shm.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (iface == wl_output_interface.name) {
      // Each output is allocated on its own because its address is the listener's data and must
      // survive the vector's growth.
      auto& o = s->outputs.emplace_back(std::make_unique<NamedOutput>());
      // The name event came with version 4. An output bound at a lower version keeps an empty name
      // and cannot be picked by name.
      o->output.reset(static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u))));
      wl_output_add_listener(o->output.get(), &NamedOutput::kListener, o.get());
    } else if (iface == zwlr_screencopy_manager_v1_interface.name && version >= 2 && !s->manager) {
      s->manager.reset(static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 2)));
    }
  }
  static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener{&onGlobal, &onGlobalRemove};

  static void onBuffer(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format,
                       std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    auto* s = static_cast<State*>(data);
    const int w = static_cast<int>(width), h = static_cast<int>(height),
              st = static_cast<int>(stride);
    // The buffer is reused while the layout stays the same. That overwrites no unread copy, since
    // onReady has finished with it before requesting the next frame.
    if (!s->buffer || !s->buffer->fits(format, w, h, st))
      s->buffer = std::make_unique<ShmBuffer>(s->shm.get(), format, w, h, st);
    if (!s->buffer->buffer) {
      s->fail("no shared-memory buffer for the copy");
      return;
    }
    zwlr_screencopy_frame_v1_copy_with_damage(frame, s->buffer->buffer.get());
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<State*>(data)->yInvert = (flags & 1u) != 0;
  }
  static void onDamage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
                       std::uint32_t width, std::uint32_t height) {
    auto* s = static_cast<State*>(data);
    s->damage = s->damage.unite(ScreenBox{static_cast<int>(x), static_cast<int>(y),
                                          static_cast<int>(width), static_cast<int>(height)});
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                      std::uint32_t) {
    auto* s = static_cast<State*>(data);
    ScreenFrame out;
    out.at = Clock::now();  // first, before the copy below
    const ShmBuffer& b = *s->buffer;
    out.width = b.width;
    out.height = b.height;
    out.damage = s->damage;
    // Mirrors the box when the rows come bottom up: in a copy 800 high, a box at y 14 of height
    // 148 moves to 800 - 14 - 148 = 638.
    if (s->yInvert && !out.damage.empty())
      out.damage.y = b.height - out.damage.y - out.damage.height;
    if (s->withPixels) {
      out.pixels.resize(std::size_t(b.width) * b.height);
      // Rows are copied one by one because the stride may be wider than the pixels, while `pixels`
      // is packed. In an inverted copy of 800 rows, row 0 comes from row 799.
      for (int row = 0; row < b.height; ++row) {
        const int from = s->yInvert ? b.height - 1 - row : row;
        std::memcpy(&out.pixels[std::size_t(row) * b.width], b.data + std::size_t(from) * b.stride,
                    std::size_t(b.width) * 4);
      }
    }
    // The next frame is requested only after the callback returns, so a slow one delays it. The
    // callback must not destroy the watch, whose destructor joins this very thread.
    s->onFrame(out);
    s->capture();
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<State*>(data)->fail("the compositor refused a copy");
  }
  // The order is that of the protocol's event numbers, not the order in which the events arrive.
  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener{&onBuffer, &onFlags, &onReady,
                                                                    &onFailed, &onDamage};
};

// An empty box adds nothing; without these checks a default one at 0,0 would stretch the result to
// the corner. 10x10+0+0 and 10x10+20+0 give 30x10+0+0.
ScreenBox ScreenBox::unite(const ScreenBox& o) const {
  if (empty()) return o;
  if (o.empty()) return *this;
  const int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
  const int x1 = std::max(x + width, o.x + o.width), y1 = std::max(y + height, o.y + o.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Boxes that only touch do not intersect: 10x10+0+0 and 10x10+10+0 fail on 10 < 10.
bool ScreenBox::intersects(const ScreenBox& o) const {
  return !empty() && !o.empty() && x < o.x + o.width && o.x < x + width && y < o.y + o.height &&
         o.y < y + height;
}

std::string toString(const ScreenBox& b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) +
         "+" + std::to_string(b.y);
}

ScreenBox changedBox(const ScreenFrame& before, const ScreenFrame& after) {
  if (before.pixels.empty() || before.pixels.size() != after.pixels.size()) return {};
  // The bounds start inside out, so the first differing pixel sets all four, and x1 still being -1
  // afterwards means that none differed.
  int x0 = after.width, y0 = after.height, x1 = -1, y1 = -1;
  for (int y = 0; y < after.height; ++y) {
    const std::size_t row = std::size_t(y) * after.width;
    for (int x = 0; x < after.width; ++x) {
      // The byte above the colour is padding in XRGB frames.
      if (((before.pixels[row + x] ^ after.pixels[row + x]) & 0x00ffffffu) == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  // The bounds are inclusive, hence the + 1: a lone pixel at 5,7 gives 1x1+5+7.
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

ScreenWatch::ScreenWatch(OnFrame onFrame, bool withPixels, std::string output)
    : state_(std::make_unique<State>()) {
  state_->onFrame = std::move(onFrame);
  state_->withPixels = withPixels;
  state_->wanted = std::move(output);
}

// The thread is joinable only if start() succeeded. It must have ended before anything below is
// released, as it uses all of it.
ScreenWatch::~ScreenWatch() {
  if (thread_.joinable()) {
    state_->stop = true;
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so the descriptor stays readable and the wake-up holds even
    // if the thread is not in poll yet.
    [[maybe_unused]] const auto n = write(state_->stopFd.get(), &one, sizeof one);
    thread_.join();
  }
  // Proxies before the display they belong to.
  state_->frame.reset();
  state_->buffer.reset();
  state_->manager.reset();
  state_->outputs.clear();
  state_->shm.reset();
  state_->registry.reset();
  state_->display.reset();
}

// The thread is started last, so an error return leaves none running and the destructor just
// releases what was made.
std::optional<std::string> ScreenWatch::start() {
  State& s = *state_;
  s.display.reset(wl_display_connect(nullptr));
  if (!s.display) return "no Wayland display";
  s.registry.reset(wl_display_get_registry(s.display.get()));
  wl_registry_add_listener(s.registry.get(), &State::kRegistryListener, &s);
  // The second round trip brings the outputs' names.
  if (wl_display_roundtrip(s.display.get()) < 0 || wl_display_roundtrip(s.display.get()) < 0)
    return "the display went away";
  if (!s.manager) return "the compositor offers no screencopy (zwlr_screencopy_manager_v1 2)";
  std::string names;
  for (const auto& o : s.outputs) {
    if (s.wanted.empty() || o->name == s.wanted) {
      s.output = o->output.get();
      break;
    }
    names += (names.empty() ? "" : ", ") + (o->name.empty() ? "(unnamed)" : o->name);
  }
  if (!s.output && s.wanted.empty()) return "the compositor has no output";
  if (!s.output) return "the compositor has no output " + s.wanted + " (only " + names + ")";
  if (!s.shm) return "the compositor offers no wl_shm";
  if (s.stopFd.get() < 0) return "no eventfd";
  // Requested before the thread exists, so that State is never used by two threads at once.
  s.capture();
  wl_display_flush(s.display.get());
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

std::optional<std::string> ScreenWatch::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

void ScreenWatch::run() {
  State& s = *state_;
  wl_display* d = s.display.get();
  while (!s.stop) {
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    // Handlers queue requests, such as the next capture. Unsent, they would leave poll waiting for
    // an answer to a question never asked.
    wl_display_flush(d);
    pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {s.stopFd.get(), POLLIN, 0}};
    // An interrupted poll leaves both revents at zero, so it too lands here, and the loop starts
    // over.
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) {
      // Every successful prepare_read must be ended by a read or a cancel; wl_display_read_events
      // below ends it even when it fails.
      wl_display_cancel_read(d);
      if (fds[0].revents & (POLLERR | POLLHUP)) s.fail("the display went away");
      continue;
    }
    if (wl_display_read_events(d) < 0) {
      s.fail("the display went away");
      continue;
    }
    if (wl_display_dispatch_pending(d) < 0) s.fail("a protocol error");
  }
}

}  // namespace kesh::test
