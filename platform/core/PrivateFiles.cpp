/*
 * Creates folders and tightens permissions so that what is kept stays owner-only, calling POSIX
 * stat, lstat, mkdir and chmod directly rather than std::filesystem. createPrivateDirectories
 * walks up to the first existing path and then makes the missing folders outermost first.
 * keepToOwner strips the group and other bits from a regular file, and nonRegularFileKind names
 * what occupies a path when it is not a regular file.
 */
#include "platform/core/PrivateFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora::platform {

bool createPrivateDirectories(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  // The walk stops at the first path that exists; for a/b/c with only a present, missing ends up
  // holding a/b/c and then a/b.
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    missing.push_back(p);
    // A root is its own parent, so without this check a missing root would loop forever.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // The umask only takes bits away; a strange one may take the owner's too.
    ::chmod(it->c_str(), 0700);
  }
  return true;
}

void keepToOwner(const std::filesystem::path& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Masking with 07700 keeps the special bits and the owner's bits; 0644 becomes 0600.
  if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 07700);
}

std::string nonRegularFileKind(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "no regular file";
}

}  // namespace velmora::platform
