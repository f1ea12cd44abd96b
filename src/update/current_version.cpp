// The running version, fixed by the build (KESH_VERSION).
#include "update/update_client.h"

namespace kesh {

const std::string_view UpdateClient::currentVersion = KESH_VERSION;

}  // namespace kesh
