// The lock an earlier release took on the store, on a "-lock" file beside it, met by this
// release's store. Each app of this release is a real process (store_instance_child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>

#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/StoreInstance_test.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreName = "KestrineSDKModel.sqlite";

// The lock on the store as the earlier release took it: "<store>-lock" beside the file,
// opened (made 0644) and locked with flock, without waiting, for the store's life.
int takeEarlierReleaseLock(const fs::path& store) {
  const std::string path = store.string() + "-lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A process of the earlier release and one of this release on one store: whichever holds it,
// the other is refused (this release's save answers false and keeps its writes until the
// earlier one has gone; the earlier one's lock is not to be had while this one owns it).
TEST(EarlierReleaseLockTest, AStoreHasOneOwnerWhicheverReleaseEachProcessRuns) {
  velmora::testing::TempDir dir;
  const fs::path store = dir.path() / kStoreName;
  const int earlier = takeEarlierReleaseLock(store);
  ASSERT_GE(earlier, 0);
  Instance today({"--folder", dir.path().string()});
  EXPECT_EQ(today.ask("write 20 T"), "ok");
  EXPECT_EQ(today.ask("save"), "saved 0") << "this release owned the store the earlier release held";
  const std::string status = today.ask("status");
  EXPECT_NE(status.find("in use"), std::string::npos) << status;
  ::close(earlier);
  EXPECT_EQ(today.ask("save"), "saved 1");

  EXPECT_EQ(takeEarlierReleaseLock(store), -1) << "the earlier release would own the store this release holds";
  today.quit();
  const int after = takeEarlierReleaseLock(store);
  EXPECT_GE(after, 0);
  if (after >= 0) ::close(after);
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM KSBeacon").getInt(), 20);
}

}  // namespace
}  // namespace velmora::kestrine
