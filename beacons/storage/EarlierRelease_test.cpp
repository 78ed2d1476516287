// The files an earlier release kept, met by this one: its shared documents folder taken over
// at the first start after an update (also when two apps start at once, when the take-over is
// cut off, and when that release is started again afterwards), and its lock on the store,
// which it took on a "-lock" file beside it. Each app is a real process (store_instance_child);
// the earlier release's files are fixtures that release wrote (fixtures/README.md).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "beacons/storage/StoreInstance_test.h"
#include "platform/app/DocumentsTakeOver.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

namespace fs = std::filesystem;

// What the earlier release's user defaults and store held (fixtures/README.md).
constexpr const char* kEarlierDefaults =
    "id ks:5E1F0C2A-7B3D-4E8F-9A01-C2D3E4F5A6B7 device fleet-device-17 sessions 2 regions 2 app app-4711 retry set";
constexpr const char* kNoDefaults = "id - device - sessions 0 regions 0 app - retry -";
constexpr const char* kStoreName = "KestrineSDKModel.sqlite";
constexpr const char* kDefaultsName = "UserDefaults.plist";

// A user's data folder holding what the earlier release left in its shared documents folder
// ($XDG_DATA_HOME/velmora): the store killed with its log unfolded, and the user defaults.
class EarlierReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shared());
    fs::copy(fs::path(KS_STORE_FIXTURES) / "earlier-shared-folder", shared(), fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists(shared() / kStoreName));
    ASSERT_TRUE(fs::exists(shared() / (std::string(kStoreName) + "-wal")));
  }
  fs::path shared() const { return data.path() / "velmora"; }
  std::string dataHome() const { return "XDG_DATA_HOME=" + data.path().string(); }
  Instance app(const std::string& id, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--app-id", id};
    args.insert(args.end(), more.begin(), more.end());
    return Instance(args, {dataHome()});
  }
  std::string marker() const {
    std::ifstream in(shared() / platform::app::kMovedToFileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  velmora::testing::TempDir data;
};

int eventRows(const fs::path& store) {
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM KSEvent").getInt();
}

// What the earlier release finds in its folder: neither a store nor user defaults.
void expectNoDataLeftIn(const fs::path& shared) {
  for (const char* name : {kStoreName, "KestrineSDKModel.sqlite-wal", "KestrineSDKModel.sqlite-shm", kDefaultsName}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / name))) << name;
  }
}

// The first app to start after the update has everything the earlier release kept: its
// installation id, sessions, regions, cached app, retry time and the 12 events it queued.
// The shared folder keeps only its lock file and the marker; an app started later has a
// folder of its own, empty, and the first app has its files again at its next start.
TEST_F(EarlierReleaseTest, TheFirstAppToStartTakesTheEarlierFilesOverOnce) {
  {
    Instance parking = app("com.example.parking");
    ASSERT_TRUE(parking.running());
    EXPECT_EQ(parking.ask("docs"), (shared() / "com.example.parking").string());
    EXPECT_EQ(parking.ask("defaults"), kEarlierDefaults);
    EXPECT_EQ(parking.ask("events"), "events 12");
    parking.quit();
  }
  expectNoDataLeftIn(shared());
  EXPECT_TRUE(fs::exists(shared() / "KestrineSDKModel.sqlite-lock"));
  EXPECT_EQ(marker(), "com.example.parking\ncomplete\n");
  struct stat st{};
  ASSERT_EQ(::stat((shared() / "com.example.parking" / kStoreName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((shared() / "com.example.parking").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Instance fleet = app("com.example.fleet");
  EXPECT_EQ(fleet.ask("defaults"), kNoDefaults);
  EXPECT_EQ(fleet.ask("events"), "events 0");
  Instance parkingAgain = app("com.example.parking");
  EXPECT_EQ(parkingAgain.ask("defaults"), kEarlierDefaults);
  EXPECT_EQ(parkingAgain.ask("events"), "events 12");
}

// Two apps, or two processes of one app, starting at once: the files are taken over once,
// whole, by one folder; the other app starts empty and neither sees half of them.
TEST_F(EarlierReleaseTest, AppsStartingAtOnceTakeTheFilesOverOnceAndWhole) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(shared());
    SetUp();
    Instance a = app("com.example.parking");
    Instance b = app("com.example.fleet");
    const std::string fromA = a.ask("defaults");
    const std::string fromB = b.ask("defaults");
    const bool aTook = fromA == kEarlierDefaults;
    EXPECT_NE(aTook, fromB == kEarlierDefaults) << fromA << " / " << fromB;
    EXPECT_EQ(aTook ? fromB : fromA, kNoDefaults);
    EXPECT_EQ((aTook ? a : b).ask("events"), "events 12");
    EXPECT_EQ((aTook ? b : a).ask("events"), "events 0");
    a.quit();
    b.quit();
    expectNoDataLeftIn(shared());
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(shared());
    SetUp();
    Instance first = app("com.example.parking");
    Instance second = app("com.example.parking");
    EXPECT_EQ(first.ask("defaults"), kEarlierDefaults);
    EXPECT_EQ(second.ask("defaults"), kEarlierDefaults);
    first.quit();
    second.quit();
    expectNoDataLeftIn(shared());
    EXPECT_EQ(eventRows(shared() / "com.example.parking" / kStoreName), 12);
  }
}

// An update cut off after any step of the take-over (the marker written, each file moved,
// the marker completed): another app starting then takes nothing, and the app's next start
// finishes it with nothing lost.
TEST_F(EarlierReleaseTest, ATakeOverCutOffAfterAnyStepIsFinishedByTheAppsNextStart) {
  int cuts = 0;
  for (int step = 0;; ++step) {
    SCOPED_TRACE(step);
    fs::remove_all(shared());
    SetUp();
    {
      Instance cut = app("com.example.parking", {"--cut-take-over-at", std::to_string(step)});
      if (cut.ask("docs") != "<no answer>") break;  // no step left to cut after
      const int status = cut.waitEnd();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ++cuts;
    {
      Instance fleet = app("com.example.fleet");
      EXPECT_EQ(fleet.ask("defaults"), kNoDefaults);
      EXPECT_EQ(fleet.ask("events"), "events 0");
      fleet.quit();
    }
    Instance parking = app("com.example.parking");
    EXPECT_EQ(parking.ask("defaults"), kEarlierDefaults);
    EXPECT_EQ(parking.ask("events"), "events 12");
    parking.quit();
    expectNoDataLeftIn(shared());
    EXPECT_EQ(marker(), "com.example.parking\ncomplete\n");
  }
  // The marker, the store, the user defaults and the marker completed.
  EXPECT_EQ(cuts, 4);
}

// The earlier release started again after the take-over (a rollback) finds its folder
// without a store or user defaults and starts afresh there; what it writes stays there, and
// the app's own files are neither read again nor changed: the next start of this release has
// them as they were, and nothing is taken over a second time.
TEST_F(EarlierReleaseTest, AnEarlierReleaseStartedAgainStartsAfreshAndLeavesTheAppsFilesAlone) {
  {
    Instance parking = app("com.example.parking");
    EXPECT_EQ(parking.ask("events"), "events 12");
    parking.quit();
  }
  expectNoDataLeftIn(shared());
  // What that release does in its folder: a new installation id, a store of its own.
  {
    KSUserDefaultsManager defaults(platform::UserDefaults::open(shared() / kDefaultsName));
    defaults.storeKestrineIdentifier(std::string("ks:00000000-0000-4000-8000-00000000000A"));
    Instance earlier({"--folder", shared().string()});
    EXPECT_EQ(earlier.ask("write 5 R"), "ok");
    EXPECT_EQ(earlier.ask("save"), "saved 1");
    earlier.quit();
  }
  Instance parking = app("com.example.parking");
  EXPECT_EQ(parking.ask("defaults"), kEarlierDefaults);
  EXPECT_EQ(parking.ask("events"), "events 12");
  Instance fleet = app("com.example.fleet");
  EXPECT_EQ(fleet.ask("defaults"), kNoDefaults);
  parking.quit();
  fleet.quit();
  EXPECT_TRUE(fs::exists(shared() / kStoreName));
  EXPECT_EQ(KSUserDefaultsManager(platform::UserDefaults::open(shared() / kDefaultsName)).loadKestrineIdentifier(),
            "ks:00000000-0000-4000-8000-00000000000A");
  EXPECT_EQ(marker(), "com.example.parking\ncomplete\n");
}

// An app whose folder already has files of its own (it ran on this release before the
// earlier release wrote the shared folder again, say) keeps them, and the shared folder's
// files stay where they are for an app that has none.
TEST_F(EarlierReleaseTest, AnAppWithFilesOfItsOwnLeavesTheEarlierFilesAlone) {
  fs::create_directories(shared() / "com.example.parking");
  KSUserDefaultsManager(platform::UserDefaults::open(shared() / "com.example.parking" / kDefaultsName))
      .storeKestrineIdentifier(std::string("ks:00000000-0000-4000-8000-00000000000B"));
  {
    Instance parking = app("com.example.parking");
    EXPECT_EQ(parking.ask("defaults"), "id ks:00000000-0000-4000-8000-00000000000B device - sessions 0 regions 0 app - retry -");
    EXPECT_EQ(parking.ask("events"), "events 0");
    parking.quit();
  }
  EXPECT_TRUE(fs::exists(shared() / kStoreName));
  EXPECT_FALSE(fs::exists(shared() / platform::app::kMovedToFileName));
  Instance fleet = app("com.example.fleet");
  EXPECT_EQ(fleet.ask("defaults"), kEarlierDefaults);
  EXPECT_EQ(fleet.ask("events"), "events 12");
}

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

// While a process of the earlier release has the store open, a start of this release cannot
// move it: it runs on the shared folder as that release did, where the store has one owner
// (its writes wait in memory and are not acknowledged); a start after that process has gone
// takes everything over.
TEST_F(EarlierReleaseTest, AStartWhileTheEarlierReleaseHasTheStoreOpenKeepsToTheSharedFolder) {
  const int earlier = takeEarlierReleaseLock(shared() / kStoreName);
  ASSERT_GE(earlier, 0);
  {
    Instance parking = app("com.example.parking");
    EXPECT_EQ(parking.ask("docs"), shared().string());
    EXPECT_EQ(parking.ask("defaults"), kEarlierDefaults);
    EXPECT_EQ(parking.ask("write 3 P"), "ok");
    EXPECT_EQ(parking.ask("save"), "saved 0");
    parking.quit();
  }
  EXPECT_TRUE(fs::exists(shared() / kStoreName));
  EXPECT_FALSE(fs::exists(shared() / platform::app::kMovedToFileName));
  ::close(earlier);
  Instance parking = app("com.example.parking");
  EXPECT_EQ(parking.ask("docs"), (shared() / "com.example.parking").string());
  EXPECT_EQ(parking.ask("defaults"), kEarlierDefaults);
  EXPECT_EQ(parking.ask("events"), "events 12");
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
