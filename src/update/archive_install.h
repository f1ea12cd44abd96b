// The file steps of replacing an archive installation in place. The new tree
// is unpacked into a staging folder beside the installation (so on the same
// file system), checked, flushed to disk and then swapped with the
// installation in one rename, so the installation's path always holds one
// whole tree, the old or the new, even across a power cut. Platform-free
// (POSIX and std::filesystem).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/defaults.h"
#include "desktop/expected.h"
#include "update/update_installer.h"
#include "update/update_types.h"

namespace kesh::archive_install {

namespace fs = std::filesystem;

// Staging folders are hidden siblings of the installation with this prefix.
inline constexpr std::string_view kStagingPrefix = ".kesh-volume-update-";
// The staging folder that holds the replaced tree after a swap, kept in the
// store until the new program owns its name.
inline constexpr std::string_view kPreviousTreeKey = "KeshUpdatePreviousTree";

// The folder an archive of `release` unpacks to: its download's file name
// without ".tar.gz"; nullopt when the download is no .tar.gz.
std::optional<std::string> topFolderFor(const UpdateRelease& release);

// A new, empty staging folder beside `prefix`.
Expected<fs::path, InstallError> makeStaging(const fs::path& prefix);

// The tree unpacked into `staging`: its only entry must be the folder `top`
// holding the programs of an installation as executable regular files.
Expected<fs::path, InstallError> checkUnpacked(const fs::path& staging, const std::string& top);

// Writes everything cached for the file system that holds `folder` to disk.
Expected<void, InstallError> flush(const fs::path& folder);

// Swaps the trees at `a` and `b` in one step (both must exist, on one file
// system) and makes the swap durable.
Expected<void, InstallError> exchange(const fs::path& a, const fs::path& b);

// Whether `folder` is a staging folder beside `prefix`.
bool isStagingBeside(const fs::path& folder, const fs::path& prefix);

// Removes what an earlier install left beside `prefix`: the replaced tree
// named in the store (the key goes too) and staging folders of installs that
// stopped midway. Run once the program owns its name, and never while an
// install runs. Returns how many folders went.
int removeLeftovers(Defaults& defaults, const fs::path& prefix);

}  // namespace kesh::archive_install
