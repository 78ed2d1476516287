// Several processes on the SDK's store: a second instance of an app, a store reached through
// a link, and two apps of one user. Each process is a real one (store_instance_child).
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/StoreInstance_test.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

// The beacon rows in the store file whose serial number starts with the prefix.
int rowsOf(const std::filesystem::path& file, const std::string& prefix) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT count(*) FROM KSBeacon WHERE serialNumber LIKE ?");
  st.bind(1, prefix + "-%");
  st.executeStep();
  return st.getColumn(0).getInt();
}

// An app restarted while the old process hangs: the new one keeps its writes in memory and
// says why storage is off; once the old one is gone, its next access opens the store and
// every write lands.
TEST(StoreInstancesTest, ASecondInstanceKeepsItsWritesUntilTheFirstIsGoneThenTheyLand) {
  velmora::testing::TempDir dir;
  const std::string folder = dir.path().string();
  Instance first({"--folder", folder});
  ASSERT_TRUE(first.running());
  EXPECT_EQ(first.ask("write 50 A"), "ok");
  EXPECT_EQ(first.ask("save"), "saved 1");
  first.stop();

  Instance second({"--folder", folder});
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.ask("write 150 B"), "ok");
  EXPECT_EQ(second.ask("save"), "saved 0") << "not in the file: not acknowledged";
  const std::string status = second.ask("status");
  EXPECT_EQ(status.rfind("status 2 kept 150 dropped 0 ", 0), 0u) << status;
  EXPECT_NE(status.find("in use"), std::string::npos) << status;

  first.killNow();
  EXPECT_EQ(second.ask("save"), "saved 1");
  EXPECT_EQ(second.ask("status"), "status 0 kept 0 dropped 0 ");
  second.quit();
  const auto file = dir.path() / KSSqliteDBFileName;
  EXPECT_EQ(rowsOf(file, "A"), 50);
  EXPECT_EQ(rowsOf(file, "B"), 150);
}

// A store file that is a link to another folder's store: the second process is refused as a
// second store on the same file is, and no acknowledged row of either is lost.
TEST(StoreInstancesTest, AStoreReachedThroughALinkHasOneOwnerAndLosesNoAcknowledgedRow) {
  velmora::testing::TempDir dir;
  const auto real = dir.path() / "real";
  const auto linked = dir.path() / "linked";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(linked);
  std::filesystem::create_symlink(real / KSSqliteDBFileName, linked / KSSqliteDBFileName);

  Instance first({"--folder", real.string()});
  Instance second({"--folder", linked.string()});
  ASSERT_TRUE(first.running() && second.running());
  int acknowledged[3] = {0, 0, 0};  // A, B, C
  EXPECT_EQ(first.ask("write 100 A"), "ok");
  if (first.ask("save") == "saved 1") acknowledged[0] = 100;
  EXPECT_EQ(second.ask("write 100 B"), "ok");
  if (second.ask("save") == "saved 1") acknowledged[1] = 100;
  EXPECT_EQ(first.ask("write 100 C"), "ok");
  if (first.ask("save") == "saved 1") acknowledged[2] = 100;
  EXPECT_EQ(acknowledged[1], 0) << "the second store through the link was let in";
  const std::string status = second.ask("status");
  EXPECT_NE(status.find("in use"), std::string::npos) << status;

  first.quit();
  if (second.ask("save") == "saved 1") acknowledged[1] = 100;
  EXPECT_EQ(acknowledged[1], 100);
  second.quit();
  const auto file = real / KSSqliteDBFileName;
  EXPECT_EQ(rowsOf(file, "A"), acknowledged[0]);
  EXPECT_EQ(rowsOf(file, "B"), acknowledged[1]);
  EXPECT_EQ(rowsOf(file, "C"), acknowledged[2]);
  EXPECT_EQ(acknowledged[0] + acknowledged[2], 200);
  EXPECT_TRUE(std::filesystem::is_symlink(linked / KSSqliteDBFileName));
}

// A store file with a second name (a hard link in another app's folder): the file has one
// owner whichever name each process opens it by; the other keeps its writes in memory until
// the owner is gone, and no acknowledged row of either is lost or the file damaged.
TEST(StoreInstancesTest, AStoreFileWithTwoNamesHasOneOwnerAndLosesNoAcknowledgedRow) {
  velmora::testing::TempDir dir;
  const auto one = dir.path() / "one";
  const auto two = dir.path() / "two";
  {
    Instance maker({"--folder", one.string()});
    EXPECT_EQ(maker.ask("write 10 M"), "ok");
    EXPECT_EQ(maker.ask("save"), "saved 1");
    maker.quit();
  }
  std::filesystem::create_directories(two);
  std::filesystem::create_hard_link(one / KSSqliteDBFileName, two / KSSqliteDBFileName);

  Instance first({"--folder", one.string()});
  Instance second({"--folder", two.string()});
  ASSERT_TRUE(first.running() && second.running());
  EXPECT_EQ(first.ask("write 100 A"), "ok");
  EXPECT_EQ(first.ask("save"), "saved 1");
  EXPECT_EQ(second.ask("write 100 B"), "ok");
  EXPECT_EQ(second.ask("save"), "saved 0") << "a second owner through the other name";
  const std::string status = second.ask("status");
  EXPECT_EQ(status.rfind("status 2 kept 100 dropped 0 ", 0), 0u) << status;
  EXPECT_NE(status.find("in use"), std::string::npos) << status;
  EXPECT_EQ(first.ask("write 100 C"), "ok");
  EXPECT_EQ(first.ask("save"), "saved 1");

  first.quit();
  EXPECT_EQ(second.ask("save"), "saved 1");
  second.quit();
  SQLite::Database db((one / KSSqliteDBFileName).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  const std::pair<const char*, int> expected[] = {{"M", 10}, {"A", 100}, {"B", 100}, {"C", 100}};
  for (const auto& [prefix, n] : expected) EXPECT_EQ(rowsOf(two / KSSqliteDBFileName, prefix), n) << prefix;
}

// Two apps of one user each have their own documents folder, named from the application id
// (set by the host, by the environment, or the executable's name), and both store at once.
TEST(StoreInstancesTest, EachApplicationHasItsOwnDocumentsFolderAndStore) {
  velmora::testing::TempDir dir;
  const std::string data = "XDG_DATA_HOME=" + dir.path().string();
  Instance a({"--app-id", "com.example.parking"}, {data});
  Instance b({"--app-id", "com.example.fleet"}, {data});
  Instance c({}, {data, "VELMORA_APPLICATION_ID=org.sample/app one"});
  Instance d({}, {data});
  const auto base = dir.path() / "velmora";
  EXPECT_EQ(a.ask("docs"), (base / "com.example.parking").string());
  EXPECT_EQ(b.ask("docs"), (base / "com.example.fleet").string());
  EXPECT_EQ(c.ask("docs"), (base / "org.sample_app_one").string());
  EXPECT_EQ(d.ask("docs"), (base / "store_instance_child").string());
  for (Instance* app : {&a, &b, &c, &d}) {
    EXPECT_EQ(app->ask("write 10 X"), "ok");
    EXPECT_EQ(app->ask("save"), "saved 1");
    EXPECT_EQ(app->ask("status"), "status 0 kept 0 dropped 0 ");
  }
  for (Instance* app : {&a, &b, &c, &d}) app->quit();
  for (const char* name : {"com.example.parking", "com.example.fleet", "org.sample_app_one", "store_instance_child"}) {
    EXPECT_EQ(rowsOf(base / name / KSSqliteDBFileName, "X"), 10) << name;
  }
}

}  // namespace
}  // namespace velmora::kestrine
