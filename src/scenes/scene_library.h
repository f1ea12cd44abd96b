// The scene catalogue and store: two built-in scenes, imported single-file HTML
// scenes kept in a per-user folder, and the remembered selection. Nothing is held
// in memory but the folder's location; every operation goes to the file system,
// touches only plain names inside the folder, and reports failures as values.
#pragma once

#include "desktop/expected.h"
#include "scenes/scene_types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

class SceneLibrary {
 public:
  // A library on `directory`, or on defaultDirectory() when absent. Touches nothing on disk.
  explicit SceneLibrary(std::optional<std::filesystem::path> directory = std::nullopt);

  // $XDG_DATA_HOME/KeshVolume/Scenes, or ~/.local/share/KeshVolume/Scenes when
  // XDG_DATA_HOME is unset, empty or relative.
  static std::filesystem::path defaultDirectory();
  // The same rule for given values (`xdgDataHome` may be null).
  static std::filesystem::path defaultDirectory(const char* xdgDataHome, const std::string& home);

  const std::filesystem::path& directory() const { return directory_; }

  // The built-in scenes; they are never files and never listed by imported().
  static SceneEntry room() { return {"room", "柯什房间"}; }
  static SceneEntry village() { return {"village", "雾溪村"}; }

  // The imported scenes, sorted by title for the user's locale. A missing folder
  // yields an empty list and is not created. Reads names only. Titles come
  // without control, line-separator and bidirectional formatting characters
  // ("导入场景" where nothing else is left), ready for a menu or a window.
  Expected<std::vector<SceneEntry>, SceneError> imported() const;

  // The entry for an imported-scene file name: a canonical UUID (either case), "-",
  // a title of at least one character and ".html", counted in grapheme clusters.
  // The title is cleaned as imported() cleans it.
  static std::optional<SceneEntry> entry(std::string_view name);

  // The remembered scene id, exactly as stored; "room" when it cannot be read.
  std::string selectedID() const;
  // Stores `id` as the whole content of the selection file.
  Expected<void, SceneError> remember(std::string_view id) const;

  // The content of a built-in or imported scene.
  Expected<SceneContent, SceneError> load(std::string_view id) const;

  // Copies the validated document at `picked` into the folder under a new id.
  Expected<SceneEntry, SceneError> add(const std::filesystem::path& picked) const;

  // Removes the imported scene `id` from the folder.
  Expected<void, SceneError> remove(std::string_view id) const;

  // Reads and validates a scene file: a regular file (a symbolic link is not one),
  // at most 8 MiB of UTF-8 that is not blank; one leading byte-order mark removed.
  static Expected<std::string, SceneError> readHTML(const std::filesystem::path& file);

  // Creates the folder if needed and replaces `target` atomically with `text`.
  Expected<void, SceneError> write(std::string_view text,
                                   const std::filesystem::path& target) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace kesh
