// The update settings fixed when this program was built. The values come from
// the build (see CMakeLists.txt in this folder), so a test build of the
// program can carry its own key and hosts, and a build for another platform reads
// its own entry of the manifest.
#include "update/update_types.h"

namespace kesh {

const UpdateSettings& builtInUpdateSettings() {
  static const UpdateSettings settings{KESH_UPDATE_PUBLIC_KEY, KESH_VENDOR_HOST, KESH_DOWNLOAD_HOST,
                                       KESH_UPDATE_PLATFORM, KESH_UPDATE_ARTIFACT};
  return settings;
}

}  // namespace kesh
