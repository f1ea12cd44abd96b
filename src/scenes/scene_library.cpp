#include "scenes/scene_library.h"

#include "scenes/scene_files.h"
#include "scenes/scene_name.h"
#include "scenes/scene_order.h"
#include "scenes/scene_text.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kesh {
namespace {

constexpr std::string_view kSelectionFile = "selected";
constexpr std::string_view kFallbackTitle = "导入场景";
// No stored id longer than this can name a scene (file names end at 255 bytes),
// so a longer selection file reads as "room" without being read whole.
constexpr std::size_t kMaxSelectionBytes = 4096;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

// A title read from a file name as a menu or a window shows it: without the
// characters that would break its line or turn the text around it (a name may
// hold newlines, escapes, or an override that shows "LMTH.exe" for
// "exe.HTML"); the fallback where nothing is left.
SceneEntry shown(SceneEntry entry) {
  entry.title = scene_text::withoutLayoutControls(entry.title);
  if (entry.title.empty()) entry.title = kFallbackTitle;
  return entry;
}

Unexpected<SceneError> fail(SceneFileError error) { return unexpected(SceneError(error)); }
Unexpected<SceneError> fail(SystemError error) { return unexpected(SceneError(std::move(error))); }

}  // namespace

SceneLibrary::SceneLibrary(std::optional<std::filesystem::path> directory)
    : directory_(directory ? std::move(*directory) : defaultDirectory()) {}

std::filesystem::path SceneLibrary::defaultDirectory() {
  return defaultDirectory(std::getenv("XDG_DATA_HOME"), homeFolder());
}

std::filesystem::path SceneLibrary::defaultDirectory(const char* xdgDataHome,
                                                     const std::string& home) {
  // XDG base directory rules: a relative value is to be ignored.
  std::filesystem::path base = (xdgDataHome != nullptr && xdgDataHome[0] == '/')
                                   ? std::filesystem::path(xdgDataHome)
                                   : std::filesystem::path(home) / ".local" / "share";
  return base / "KeshVolume" / "Scenes";
}

Expected<std::vector<SceneEntry>, SceneError> SceneLibrary::imported() const {
  std::vector<SceneEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory_.c_str()));
  if (!dir) {
    // Nothing at the path (or a dangling link to it): no scenes yet.
    if (errno == ENOENT) return entries;
    return fail(systemError(errno, directory_.string()));
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return fail(systemError(errno, directory_.string()));
      break;
    }
    if (auto entry = parseSceneName(item->d_name)) entries.push_back(shown(std::move(*entry)));
  }
  sortByTitle(entries, collationLocaleFromEnvironment());
  return entries;
}

std::optional<SceneEntry> SceneLibrary::entry(std::string_view name) {
  if (auto parsed = parseSceneName(name)) return shown(std::move(*parsed));
  return std::nullopt;
}

std::string SceneLibrary::selectedID() const {
  auto read = scene_files::readRegularFile(directory_ / kSelectionFile, kMaxSelectionBytes + 1,
                                           /*followLinks=*/true);
  if (!read || read->kind != scene_files::FileKind::regular ||
      read->bytes.size() > kMaxSelectionBytes || !scene_text::isValidUtf8(read->bytes)) {
    return room().id;
  }
  return std::move(read->bytes);
}

Expected<void, SceneError> SceneLibrary::remember(std::string_view id) const {
  return write(id, directory_ / kSelectionFile);
}

Expected<SceneContent, SceneError> SceneLibrary::load(std::string_view id) const {
  if (id == room().id || id == village().id) return SceneContent{std::string(id), std::nullopt};
  if (!entry(id)) return fail(SceneFileError::missing);
  auto html = readHTML(directory_ / id);
  if (!html) return unexpected(std::move(html).error());
  return SceneContent{"html", std::move(*html)};
}

Expected<std::string, SceneError> SceneLibrary::readHTML(const std::filesystem::path& file) {
  // One byte past the limit tells an oversized file without reading it whole.
  auto read =
      scene_files::readRegularFile(file, scene_text::kMaxSceneBytes + 1, /*followLinks=*/false);
  if (!read) return fail(std::move(read).error());
  if (read->kind != scene_files::FileKind::regular) return fail(SceneFileError::missing);
  auto text = scene_text::validateSceneBytes(std::move(read->bytes));
  if (!text) return fail(text.error());
  return std::move(*text);
}

Expected<void, SceneError> SceneLibrary::write(std::string_view text,
                                               const std::filesystem::path& target) const {
  if (auto created = scene_files::createFolder(directory_); !created) {
    return fail(created.error());
  }
  if (auto replaced = scene_files::replaceFile(directory_, target, text); !replaced) {
    return fail(replaced.error());
  }
  return {};
}

Expected<SceneEntry, SceneError> SceneLibrary::add(const std::filesystem::path& picked) const {
  auto html = readHTML(picked);
  if (!html) return unexpected(std::move(html).error());

  // Linux file names are bytes; the title is text, so stray bytes become U+FFFD,
  // and what would upset its line in a menu goes.
  const std::string base =
      scene_text::withoutLayoutControls(scene_text::toValidUtf8(picked.stem().native()));
  scene_text::GraphemeBreaker breaker;
  std::string title =
      scene_text::shortenToBytes(scene_text::trimWhiteSpace(base), kMaxTitleBytes, breaker);
  if (title.empty()) title = kFallbackTitle;
  std::string id = makeSceneID(title);
  // A title that starts with a combining mark would fuse with the hyphen (or one
  // that ends with a prepended mark with the dot), and the stored name would then
  // no longer read as a scene: such a title gives way to the fallback.
  if (auto parsed = parseSceneName(id); !parsed || parsed->title != title) {
    title = kFallbackTitle;
    id = makeSceneID(title);
  }

  if (auto written = write(*html, directory_ / id); !written) {
    return unexpected(written.error());
  }
  return SceneEntry{std::move(id), std::move(title)};
}

Expected<void, SceneError> SceneLibrary::remove(std::string_view id) const {
  if (!entry(id)) return fail(SceneFileError::missing);
  const std::filesystem::path item = directory_ / id;
  // remove(3): unlinks a file or a link itself, or an empty folder; it never
  // follows a link or empties a folder.
  if (std::remove(item.c_str()) != 0) return fail(systemError(errno, item.string()));
  return {};
}

}  // namespace kesh
