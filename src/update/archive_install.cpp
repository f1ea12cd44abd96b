/*
 * Carries out the disk side of an in-place update for a caller that does the unpacking itself. The
 * calls build on each other: makeStaging() gives the folder to unpack into, checkUnpacked()
 * returns the tree found there, flush() gets its data to disk, and exchange() trades it with the
 * installation. After the trade the staging folder holds the replaced tree. The folder's name ties
 * this together, since removeLeftovers() later finds what to delete by the pattern makeStaging()
 * used.
 */
#include "update/archive_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "update/download_name.h"

namespace kesh::archive_install {

namespace {

constexpr std::string_view kArchiveExtension = ".tar.gz";

// What an installation holds: the programs that start each other and the
// program's resources.
constexpr std::array<std::string_view, 4> kPrograms = {
    "bin/kesh-volume", "bin/kesh-volume-ctl", "libexec/kesh-volume/kesh-volume-hud",
    "libexec/kesh-volume/LoginItems/kesh-volume-launcher"};
constexpr std::string_view kResources = "share/kesh-volume";

InstallError systemError(const std::string& what, int error) {
  return {what + "：" + std::strerror(error)};
}

// Flushes a folder's own entries (the names in it), which fsync of the files
// inside does not.
Expected<void, InstallError> syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(systemError("无法打开 " + folder.string(), errno));
  const int rc = ::fsync(fd);
  // close() may overwrite errno, so the result of fsync is kept first.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return unexpected(systemError("无法写入磁盘 " + folder.string(), error));
  return {};
}

}  // namespace

std::optional<std::string> topFolderFor(const UpdateRelease& release) {
  auto name = downloadFileName(release.download);
  // The match is case-sensitive and needs something before the extension: "app-1.2.tar.gz" gives
  // "app-1.2", while "app-1.2.zip" and "app.TAR.GZ" give nullopt.
  if (!name || name->size() <= kArchiveExtension.size() || !name->ends_with(kArchiveExtension))
    return std::nullopt;
  name->resize(name->size() - kArchiveExtension.size());
  return name;
}

Expected<fs::path, InstallError> makeStaging(const fs::path& prefix) {
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and it holds
  // the real path afterwards.
  std::string pattern = (prefix.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return unexpected(
        systemError("无法在 " + prefix.parent_path().string() + " 中建立临时文件夹", errno));
  return fs::path(pattern);
}

Expected<fs::path, InstallError> checkUnpacked(const fs::path& staging, const std::string& top) {
  std::error_code ec;
  int entries = 0;
  // A failed increment sets ec and ends the loop, so ec is looked at again below before the count
  // is believed.
  for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++entries;
    if (it->path().filename() != top)
      return unexpected(InstallError{"安装包中有意外的内容：" + it->path().filename().string()});
  }
  if (ec) return unexpected(InstallError{"无法读取解包的文件：" + ec.message()});
  const fs::path tree = staging / top;
  // An empty staging folder ends here with a count of 0. symlink_status keeps a link named like
  // the folder from passing as the folder.
  if (entries != 1 || !fs::is_directory(fs::symlink_status(tree)))
    return unexpected(InstallError{"安装包中没有 " + top + " 文件夹"});
  for (std::string_view program : kPrograms) {
    const fs::path path = tree / program;
    struct stat st {};
    // lstat looks at the entry itself, so a symlink in a program's place is refused even when it
    // leads to an executable.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return unexpected(InstallError{"安装包中缺少程序 " + std::string(program)});
  }
  if (!fs::is_directory(fs::symlink_status(tree / kResources)))
    return unexpected(InstallError{"安装包中缺少 " + std::string(kResources)});
  return tree;
}

Expected<void, InstallError> flush(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(systemError("无法打开 " + folder.string(), errno));
  const int rc = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return unexpected(systemError("无法写入磁盘", error));
  return {};
}

Expected<void, InstallError> exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return unexpected(systemError("无法替换 " + a.string(), errno));
  if (auto synced = syncFolder(a.parent_path()); !synced) return synced;
  // For /opt/app and /opt/.kesh-volume-update-Ab12Cd/app the rename changed two folders, /opt and
  // the staging folder, and each needs its own flush.
  if (b.parent_path() != a.parent_path()) return syncFolder(b.parent_path());
  return {};
}

bool isStagingBeside(const fs::path& folder, const fs::path& prefix) {
  const std::string name = folder.filename().string();
  return folder.is_absolute() && folder.parent_path() == prefix.parent_path() &&
         name.size() > kStagingPrefix.size() && name.starts_with(kStagingPrefix);
}

int removeLeftovers(Defaults& defaults, const fs::path& prefix) {
  int removed = 0;
  auto removeTree = [&](const fs::path& folder) {
    // A symlink named like a staging folder is removed as a link, never followed.
    std::error_code ec;
    // remove_all returns 0 for a folder that was not there, so a stale path in the store is not
    // counted.
    if (fs::remove_all(folder, ec) > 0 && !ec) ++removed;
  };
  if (auto previous = defaults.readText(kPreviousTreeKey)) {
    // The stored path is deleted only if it passes the staging test, because remove_all would
    // empty whatever folder it names. The key goes in either case.
    if (isStagingBeside(fs::path(*previous), prefix)) removeTree(fs::path(*previous));
    (void)defaults.remove(kPreviousTreeKey);
  }
  // The folders are collected first, as deleting entries while the iterator walks their parent
  // could disturb the walk.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (auto it = fs::directory_iterator(prefix.parent_path(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (isStagingBeside(it->path(), prefix)) stale.push_back(it->path());
  }
  for (const auto& folder : stale) removeTree(folder);
  return removed;
}

}  // namespace kesh::archive_install
