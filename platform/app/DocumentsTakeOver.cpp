#include "platform/app/DocumentsTakeOver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/BoundedFileLock.h"
#include "platform/core/Log.h"
#include "platform/core/PrivateFiles.h"
#include "platform/store/ObjectStore.h"

namespace velmora::platform::app {
namespace {

constexpr std::string_view kLog = "app";
constexpr std::string_view kComplete = "complete";
constexpr std::string_view kStoreCompanions[] = {"-wal", "-shm", "-journal"};

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The store a companion file ("<store>-wal", "-shm", "-journal") belongs to, or nullopt.
std::optional<std::string> companionOf(std::string_view name) {
  for (std::string_view suffix : kStoreCompanions) {
    if (endsWith(name, suffix) && name.size() > suffix.size()) {
      return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

// The files of the earlier release in the shared folder: its regular files and links, but
// not its lock files (a process of that release may hold them, and a lock file taken away
// would let two owners lock two different files), temporary files a crash left, or the
// marker.
std::vector<std::string> filesToTake(const std::filesystem::path& shared) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kMovedToFileName || endsWith(name, "-lock") || endsWith(name, ".lock") ||
        name.find(".tmp-") != std::string::npos) {
      continue;
    }
    std::error_code kind;
    const auto status = it->symlink_status(kind);
    if (kind) continue;
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool somethingAt(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool looksLikeStore(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char header[16] = {};
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read = regular && ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  return read && std::memcmp(header, "SQLite format 3", 16) == 0;
}

struct Marker {
  bool present = false;
  std::string folder;
  bool complete = false;
};

Marker readMarker(const std::filesystem::path& shared) {
  Marker marker;
  const std::string path = (shared / kMovedToFileName).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return marker;
  std::string text(4096, '\0');
  struct stat st{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.data(), text.size());
  ::close(fd);
  // Something at the marker's place that cannot be read still says a take-over began: the
  // files are never taken twice.
  marker.present = true;
  if (n <= 0) return marker;
  text.resize(static_cast<std::size_t>(n));
  const auto firstEnd = text.find('\n');
  marker.folder = text.substr(0, firstEnd);
  if (firstEnd != std::string::npos) {
    std::string rest = text.substr(firstEnd + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    marker.complete = rest == kComplete;
  }
  return marker;
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Written whole to a temporary file, flushed and renamed into place: a cut-off leaves the old
// marker or the new one.
bool writeMarker(const std::filesystem::path& shared, const std::string& folder, bool complete) {
  const std::string text = folder + "\n" + (complete ? std::string(kComplete) + "\n" : std::string());
  const std::string path = (shared / kMovedToFileName).string();
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log::error(kLog, "cannot write {}: {}", temp, std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    Log::error(kLog, "cannot write {}: {}", path, std::strerror(written ? errno : err));
    ::unlink(temp.c_str());
    return false;
  }
  syncFolder(shared);
  return true;
}

// The take-over's lock: an flock() on the shared folder itself, waited for at most `wait`.
int lockFolder(const std::filesystem::path& shared, std::chrono::milliseconds wait) {
  int error = 0;
  return BoundedFileLock::lockExclusive([&] { return ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
                                        wait, error);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

}  // namespace

TakeOver takeOverEarlierDocuments(const std::filesystem::path& shared, const std::string& folderName,
                                  std::chrono::milliseconds wait,
                                  const std::function<void(std::string_view step)>& afterStep) {
  const std::filesystem::path folder = shared / folderName;
  std::error_code ec;
  if (!std::filesystem::is_directory(shared, ec)) return TakeOver::Nothing;
  // A look without the lock first: at most starts, there is nothing to do.
  Marker marker = readMarker(shared);
  if (marker.present && marker.folder != folderName) return TakeOver::TakenByAnother;
  if (marker.present && marker.complete) return TakeOver::Nothing;
  if (!marker.present && filesToTake(shared).empty()) return TakeOver::Nothing;

  const int lockFd = lockFolder(shared, wait);
  if (lockFd < 0) {
    Log::error(kLog, "the files of an earlier release in {} are not taken over this time: another process is taking "
               "them over", shared.string());
    return TakeOver::Busy;
  }
  const Descriptor folderLock(lockFd);
  // Again under the lock: another process may have taken them meanwhile.
  marker = readMarker(shared);
  if (marker.present && marker.folder != folderName) return TakeOver::TakenByAnother;
  if (marker.present && marker.complete) return TakeOver::Nothing;
  const bool finishing = marker.present;

  // Cut off before: what already arrived stays, and a file the folder has by then is not
  // taken (one in the shared folder under its name was made anew there, by an earlier release
  // started again), nor is a companion of a store that is there again.
  const auto stillToTake = [&] {
    std::vector<std::string> names = filesToTake(shared);
    if (finishing) {
      std::erase_if(names, [&](const std::string& name) {
        if (somethingAt(folder / name)) return true;
        const auto store = companionOf(name);
        return store && somethingAt(shared / *store) && somethingAt(folder / *store);
      });
    }
    return names;
  };
  std::vector<std::string> names = stillToTake();
  if (!finishing) {
    if (names.empty()) return TakeOver::Nothing;
    for (const auto& name : names) {
      if (somethingAt(folder / name)) {
        Log::warning(kLog,
                     "the files of an earlier release in {} are left as they are: {} already has a {} of its own",
                     shared.string(), folder.string(), name);
        return TakeOver::FolderInUse;
      }
    }
  }
  if (names.empty()) {
    writeMarker(shared, folderName, true);
    return TakeOver::Nothing;
  }

  // No store of either release may have a store open while it moves: each is held, and its
  // log folded into the file so that the file moves whole.
  std::vector<std::unique_ptr<store::StoreFileHold>> holds;
  for (const auto& name : names) {
    if (companionOf(name) || !looksLikeStore(shared / name)) continue;
    std::string why;
    auto hold = store::StoreFileHold::take(shared / name, why);
    if (!hold) {
      Log::warning(kLog, "the files of an earlier release in {} are not taken over this time: {}", shared.string(),
                   why);
      return finishing ? TakeOver::Busy : TakeOver::StoreInUse;
    }
    if (!hold->foldLog(why)) Log::warning(kLog, "the store {} moves with its log as it is: {}", name, why);
    holds.push_back(std::move(hold));
  }
  names = stillToTake();  // the folded logs are gone

  if (!finishing) {
    // From here the files belong to the application's folder, whatever cuts the take-over off.
    if (!writeMarker(shared, folderName, false)) return TakeOver::Failed;
    if (afterStep) afterStep(kMovedToFileName);
  }
  if (!platform::createPrivateDirectories(folder, ec)) {
    Log::error(kLog, "cannot make {}: {}", folder.string(), ec.message());
    return TakeOver::Failed;
  }
  // Stores before their companions: a companion moves only once its store has left.
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) { return !companionOf(name); });
  bool failed = false;
  for (const auto& name : names) {
    if (somethingAt(folder / name)) continue;
    if (const auto store = companionOf(name); store && somethingAt(shared / *store)) continue;
    if (::rename((shared / name).c_str(), (folder / name).c_str()) != 0) {
      Log::error(kLog, "cannot move {} into {}: {}", (shared / name).string(), folder.string(), std::strerror(errno));
      failed = true;
      continue;
    }
    syncFolder(folder);
    syncFolder(shared);
    if (afterStep) afterStep(name);
  }
  holds.clear();
  if (failed) return TakeOver::Failed;
  if (!writeMarker(shared, folderName, true)) return TakeOver::Failed;
  if (afterStep) afterStep(kComplete);
  Log::info(kLog, "the files an earlier release kept in {} now are in {}", shared.string(), folder.string());
  return TakeOver::TakenOver;
}

}  // namespace velmora::platform::app
