#include "app/scene_listing.h"

#include <system_error>

namespace kesh {

const std::vector<SceneEntry>* SceneListing::read(const SceneLibrary& library, bool& changed) {
  namespace fs = std::filesystem;
  // Adding, removing or renaming a scene file sets the folder's time; the
  // titles come from the names alone.
  std::error_code error;
  const fs::file_time_type folderTime = fs::last_write_time(library.directory(), error);
  if (!error && entries_ && folder_ == library.directory() && settledTime_ == folderTime) {
    changed = false;
    return &*entries_;
  }
  const fs::file_time_type listedAt = fs::file_time_type::clock::now();
  auto listed = library.imported();
  changed = !listed || !entries_ || *listed != *entries_;
  if (!listed) {
    entries_.reset();
    settledTime_.reset();
    return nullptr;
  }
  entries_ = std::move(*listed);
  folder_ = library.directory();
  // A change within the time's grain of the listing may leave the time as it
  // was: only a time from well before the listing vouches for what it found.
  if (!error && folderTime + kSettled < listedAt)
    settledTime_ = folderTime;
  else
    settledTime_.reset();
  return &*entries_;
}

}  // namespace kesh
