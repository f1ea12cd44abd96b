// imported() over a folder of 10,000 scene files and 1,000 other items, and
// load() of a scene of the largest allowed size (8 MiB).
#include "scenes/scene_library.h"

#include <benchmark/benchmark.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Owns a fresh temporary directory and deletes it with its contents at scope end. A copy would
// delete the same directory, so each benchmark keeps a single local one, declared before the
// library that reads it.
class Folder {
 public:
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesh-scenes-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern holds the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void touch(const std::filesystem::path& file, const std::string& content = {}) {
  std::ofstream(file, std::ios::binary) << content;
}

std::string uuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

void BM_Imported(benchmark::State& state) {
  Folder folder;
  // Titles as people name things: mostly Latin with numbers, a good share Chinese.
  for (int i = 0; i < 10000; ++i) {
    // Numbers repeat (0 and 997 both give "Scene 0 Sunset"); the uuid prefix keeps the file names
    // distinct.
    const std::string title = (i % 5 < 3) ? "Scene " + std::to_string(i % 997) + " Sunset"
                                          : "雾溪村 " + std::to_string(i) + " 夜景";
    touch(folder.path() / (uuidText() + "-" + title + ".html"));
  }
  // Makes 334 folders, 333 dot files and 333 text files. The check for exactly 10000 below fails
  // if any of them is listed.
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 == 0) {
      std::filesystem::create_directory(folder.path() / ("folder " + std::to_string(i)));
    } else if (i % 3 == 1) {
      touch(folder.path() / ("." + uuidText() + "-hidden.html"));
    } else {
      touch(folder.path() / ("notes-" + std::to_string(i) + ".txt"));
    }
  }
  const kesh::SceneLibrary library(folder.path());
  for (auto _ : state) {
    auto listed = library.imported();
    // SkipWithError does not leave the loop body; it only prevents further iterations.
    if (!listed || listed->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_Imported)->Unit(benchmark::kMillisecond);

void BM_LoadLargest(benchmark::State& state) {
  Folder folder;
  std::string html = "<!doctype html><p>";
  while (html.size() < 8u * 1024u * 1024u - 8) html += "雾溪村 volume scene text. ";
  // The loop overshoots to 8388616 bytes, so this cuts 12, all within the filler's ASCII tail and
  // so never inside a UTF-8 character. The 4-byte closing tag then makes exactly 8388608.
  html.resize(8u * 1024u * 1024u - 4, ' ');
  html += "</p>";
  const std::string id = uuidText() + "-Large.html";
  touch(folder.path() / id, html);
  const kesh::SceneLibrary library(folder.path());
  for (auto _ : state) {
    auto loaded = library.load(id);
    if (!loaded || loaded->html->size() != html.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadLargest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
