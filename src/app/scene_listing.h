// The imported scenes as the status menu lists them, read from the library
// again only when the scene folder may have changed: a menu opened again and
// again costs a look at the folder's time, not a listing and a sort of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "scenes/scene_library.h"

namespace kesh {

class SceneListing {
 public:
  // A folder time this much older than a listing vouches for it: a change
  // made later gets a later time even on filesystems that keep whole seconds
  // (FAT keeps two).
  static constexpr std::chrono::seconds kSettled{2};

  // The imported scenes of `library` in its order; null when the folder
  // cannot be listed. `changed` tells whether they may differ from what the
  // last call returned.
  const std::vector<SceneEntry>* read(const SceneLibrary& library, bool& changed);

 private:
  std::optional<std::vector<SceneEntry>> entries_;
  std::filesystem::path folder_;
  // The folder's time at the last listing, when it was settled then.
  std::optional<std::filesystem::file_time_type> settledTime_;
};

}  // namespace kesh
