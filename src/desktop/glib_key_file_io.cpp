#include "desktop/glib_key_file_io.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace kesh::desktop {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

KeyFileRead readKeyFile(const std::filesystem::path& file) {
  KeyFileRead read;
  read.keyFile.reset(g_key_file_new());
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rbe"));
  if (!in) {
    read.outcome = errno == ENOENT || errno == ENOTDIR ? KeyFileRead::Outcome::absent
                                                       : KeyFileRead::Outcome::unreadable;
    return read;
  }
  std::string bytes;
  char chunk[4096];
  while (bytes.size() <= kMaxKeyFileBytes) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
    bytes.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  // A folder opens but fails to read (EISDIR).
  if (std::ferror(in.get()) || bytes.size() > kMaxKeyFileBytes) {
    read.outcome = KeyFileRead::Outcome::unreadable;
    return read;
  }
  GError* raw = nullptr;
  if (!g_key_file_load_from_data(
          read.keyFile.get(), bytes.data(), bytes.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &raw)) {
    GErrorPtr ignored(raw);
    // What parsed before the error must not pass for the whole file.
    read.keyFile.reset(g_key_file_new());
    read.outcome = KeyFileRead::Outcome::unreadable;
    return read;
  }
  read.outcome = KeyFileRead::Outcome::loaded;
  return read;
}

std::filesystem::path homeFolder() {
  const char* home = g_getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  return g_get_home_dir();
}

}  // namespace kesh::desktop
