// UpdateWindow: the window that answers a check the user asked for. It shows a
// found release with its notes and size, downloads it and offers to install
// it; or it says that the program is up to date, or why the check failed.
// One per process; the updater makes it on first use and keeps it. Main
// thread only.
#pragma once

#include <string>

#include "update/update_types.h"

namespace kesh {

class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;

  // Shows `release` (a release newer than the running version) and brings the
  // window to the front; when it is already shown, brings it forward. While a
  // download or an install runs, the release shown stays as it is.
  virtual void present(const UpdateRelease& release) = 0;
  // Says that `version`, the running one, is the newest.
  virtual void presentUpToDate(const std::string& version) = 0;
  // Says that the check or the install did not complete, and `detail` says why.
  // Both leave a download or an install in flight alone.
  virtual void presentFailure(const std::string& detail) = 0;
  virtual bool visible() const = 0;
};

}  // namespace kesh
