// UpdateWindow: the window that shows a release found on request, with its
// notes and size, and downloads it. One per process; the updater makes it on
// first use and keeps it. Main thread only.
#pragma once

#include "update/update_types.h"

namespace kesh {

class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;

  // Shows `release` (a release newer than the running version) and brings the
  // window to the front; when it is already shown, brings it forward. While a
  // download runs, the release shown stays as it is.
  virtual void present(const UpdateRelease& release) = 0;
  virtual bool visible() const = 0;
};

}  // namespace kesh
