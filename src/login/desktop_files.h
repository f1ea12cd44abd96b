// The desktop files an unpacked archive keeps in the user's data folder, so
// that the desktop knows it as if it were installed: its desktop entry (the
// packaged entry, with Exec naming this installation's program by its
// absolute path), its icons in hicolor, and its D-Bus service file. Each file
// is marked as the program's own; a file at one of those paths without the
// mark belongs to someone else and is never written over or removed. A file
// that differs from what this installation would write (it moved, or another
// version wrote it) is written again. Platform-free: the files and the
// key-file format come through the ports below.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/expected.h"
#include "desktop/installation.h"

namespace kesh {

// What failed, naming the file concerned.
struct DesktopFilesError {
  std::string message;
};

// Files by absolute path.
class DesktopFileStore {
 public:
  virtual ~DesktopFileStore() = default;
  // The file's bytes; none when nothing is there; an error when something is
  // there that cannot be read.
  virtual Expected<std::optional<std::string>, DesktopFilesError> read(
      const std::filesystem::path& file) const = 0;
  // Replaces the file atomically, making its folders first.
  virtual Expected<void, DesktopFilesError> write(const std::filesystem::path& file,
                                                  std::string_view bytes) = 0;
  // Removing a file that is not there succeeds.
  virtual Expected<void, DesktopFilesError> remove(const std::filesystem::path& file) = 0;
};

// The key-file format of desktop entries and D-Bus service files, values
// given and taken unescaped.
class KeyFileText {
 public:
  virtual ~KeyFileText() = default;
  // The value of `key` in `group`; none when `text` is not a key file or has
  // no such key.
  virtual std::optional<std::string> value(std::string_view text, std::string_view group,
                                           std::string_view key) const = 0;
  // `text` (empty: a new file) with each key of `group` set, the rest kept as
  // it was; an error when `text` is not a key file or a value is not UTF-8.
  virtual Expected<std::string, DesktopFilesError> withValues(
      std::string_view text, std::string_view group,
      const std::vector<std::pair<std::string, std::string>>& values) const = 0;
};

// One argument of a D-Bus service file's Exec line. dbus-daemon splits that
// line as a shell would, without expansions: in single quotes everything is
// literal, and a single quote is written as '\''.
std::string quoteBusExecArgument(std::string_view argument);

class DesktopFiles {
 public:
  // The mark of a desktop entry or service file, naming the prefix that wrote it.
  static constexpr const char* kMarkerKey = "X-KeshVolume-Installation";
  // The mark of an icon, an XML comment (a path may not stand in one).
  static constexpr std::string_view kIconMarker =
      "<!-- X-KeshVolume-Installation: written by kesh-volume for an unpacked archive -->";

  struct Outcome {
    std::vector<std::filesystem::path> changed;  // written, or removed
    std::vector<std::filesystem::path> foreign;  // someone else's: left as they are
    std::vector<DesktopFilesError> errors;
  };

  // `dataHome` is the user's data folder ($XDG_DATA_HOME); both paths absolute.
  DesktopFiles(Installation installation, std::filesystem::path dataHome, DesktopFileStore& store,
               const KeyFileText& text);

  // The files under the data folder, icons first and the desktop entry last,
  // so that the entry never shows up without its icon.
  std::vector<std::filesystem::path> files() const;

  // Brings every file up to date for an archive installation, one file at a
  // time: a failure leaves the others to go on. Writes nothing for a system
  // package or a build tree, nor for a prefix without the packaged desktop
  // entry (no installation: no failure either), nor when that entry cannot
  // be rewritten (a failure).
  Outcome update();
  // Removes every file that carries the program's mark, whichever
  // installation wrote it.
  Outcome remove();

 private:
  enum class Kind { entry, icon, service };
  struct File {
    Kind kind;
    std::filesystem::path source;  // in the installation; empty for the service file
    std::filesystem::path target;  // in the data folder
  };
  std::vector<File> fileList() const;
  Expected<std::string, DesktopFilesError> entry(const File& file, const std::string& text) const;
  Expected<std::string, DesktopFilesError> icon(const File& file) const;
  Expected<std::string, DesktopFilesError> service() const;
  bool ours(const File& file, std::string_view bytes) const;

  Installation installation_;
  std::filesystem::path dataHome_;
  DesktopFileStore& store_;
  const KeyFileText& text_;
};

}  // namespace kesh
