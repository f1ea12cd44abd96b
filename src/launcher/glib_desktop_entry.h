// Desktop entries read with GLib's key-file parser. GDesktopAppInfo is not
// used: it also requires the Exec program on PATH, which an entry of an
// installation not yet on PATH (the build tree, a copied prefix) fails.
#pragma once

#include "launcher/bundle.h"

namespace kesh::launcher {

class GlibDesktopEntryReader final : public DesktopEntryReader {
 public:
  // A regular key file whose first group is [Desktop Entry], with
  // Type=Application, a Name, an Exec that parses as a command line, and not
  // Hidden (deleted). Anything else at the path is never waited on.
  bool isApplicationEntry(const std::filesystem::path& entry) const override;
};

}  // namespace kesh::launcher
