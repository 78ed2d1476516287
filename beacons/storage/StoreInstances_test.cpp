// Several processes on the SDK's store: a second instance of an app, a store reached through
// a link, two apps of one user, a store torn between two runs or under a running one, and a
// run killed after logging events. Each process is a real one (store_instance_child).
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The events in the store file whose event id starts with the prefix.
int eventsOf(const std::filesystem::path& file, const std::string& prefix) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT count(*) FROM KSEvent WHERE eventID LIKE ?");
  st.bind(1, prefix + "-%");
  st.executeStep();
  return st.getColumn(0).getInt();
}

// Tears one 4 KiB page of the store file as a power cut on flash leaves it (garbage where the
// page was): a leaf of the event-id index near the middle of the file, so that events written
// again under the same ids must read it. The file is checked to be damaged.
void tearAPageInTheMiddle(const std::filesystem::path& file) {
  std::int64_t page = 0;
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    const std::int64_t pages = db.execAndGet("PRAGMA page_count").getInt64();
    ASSERT_EQ(db.execAndGet("PRAGMA page_size").getInt(), 4096);
    SQLite::Statement leaves(db,
                             "SELECT pageno FROM dbstat WHERE name = 'KSEvent_eventID' AND pagetype = 'leaf' "
                             "ORDER BY abs(pageno - ?) LIMIT 1");
    leaves.bind(1, static_cast<int64_t>(pages / 2));
    ASSERT_TRUE(leaves.executeStep());
    page = leaves.getColumn(0).getInt64();
    ASSERT_GT(page, 1);
    ASSERT_LT(page, pages);
  }
  std::string garbage(4096, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 151 + 7) & 0xff);
  FILE* f = std::fopen(file.string().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>((page - 1) * 4096), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
  std::fclose(f);
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  ASSERT_NE(db.execAndGet("PRAGMA quick_check(1)").getString(), "ok") << "page " << page << " torn";
}

// A store file of 2,000 events, saved and closed by a run of the app.
void writeEvents(const std::string& folder) {
  Instance run({"--folder", folder});
  ASSERT_TRUE(run.running());
  ASSERT_EQ(run.ask("event 2000 E"), "ok");
  ASSERT_EQ(run.ask("save"), "saved 1");
  run.quit();
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A power cut tore a page of the store between two runs: the next run sets the file aside,
// makes a new store and keeps what it writes; the host is told; the run after it finds a
// sound store and nothing to replace.
TEST(StoreInstancesTest, AStoreTornBetweenRunsIsSetAsideAtOpenAndTheNextRunsStore) {
  velmora::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const auto file = dir.path() / KSSqliteDBFileName;
  writeEvents(folder);
  tearAPageInTheMiddle(file);

  Instance second({"--folder", folder});
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.ask("status"), "status 0 kept 0 dropped 0 ");
  EXPECT_EQ(second.ask("event 2000 E"), "ok");
  EXPECT_EQ(second.ask("save"), "saved 1") << "the writes land";
  const std::string replaced = second.ask("replaced");
  EXPECT_TRUE(startsWith(replaced, "replaced 1 ")) << replaced;
  EXPECT_NE(replaced.find("damaged"), std::string::npos) << replaced;
  second.quit();
  EXPECT_EQ(eventsOf(file, "E"), 2000);
  // The torn file is kept aside, as it was.
  const auto aside = dir.path() / (std::string(KSSqliteDBFileName) + ".damaged");
  ASSERT_TRUE(std::filesystem::exists(aside));
  {
    SQLite::Database db(aside.string(), SQLite::OPEN_READONLY);
    EXPECT_NE(db.execAndGet("PRAGMA quick_check(1)").getString(), "ok");
  }

  Instance third({"--folder", folder});
  EXPECT_EQ(third.ask("event 5 G"), "ok");
  EXPECT_EQ(third.ask("save"), "saved 1");
  EXPECT_TRUE(startsWith(third.ask("replaced"), "replaced 0 "));
  third.quit();
  EXPECT_EQ(eventsOf(file, "E"), 2000);
  EXPECT_EQ(eventsOf(file, "G"), 5);
}

// The page tears under a running store: the write that reads it finds the damage; the file
// is set aside, the store made anew, the unit's writes saved there, and the host told; later
// writes and the next run work.
TEST(StoreInstancesTest, AStoreTornWhileItRunsIsMadeAnewWithItsUnsavedWrites) {
  velmora::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const auto file = dir.path() / KSSqliteDBFileName;
  writeEvents(folder);

  Instance run({"--folder", folder});
  ASSERT_TRUE(run.running());
  EXPECT_EQ(run.ask("status"), "status 0 kept 0 dropped 0 ") << "a sound store at open";
  EXPECT_TRUE(startsWith(run.ask("replaced"), "replaced 0 "));
  tearAPageInTheMiddle(file);
  EXPECT_EQ(run.ask("event 2000 E"), "ok");
  EXPECT_EQ(run.ask("save"), "saved 1") << "the unsaved writes are saved in the new store";
  const std::string replaced = run.ask("replaced");
  EXPECT_TRUE(startsWith(replaced, "replaced 1 ")) << replaced;
  EXPECT_NE(replaced.find(".damaged"), std::string::npos) << replaced;
  EXPECT_EQ(run.ask("status"), "status 0 kept 0 dropped 0 ");
  EXPECT_EQ(run.ask("event 3 G"), "ok");
  EXPECT_EQ(run.ask("save"), "saved 1");
  run.quit();
  EXPECT_EQ(eventsOf(file, "E"), 2000);
  EXPECT_EQ(eventsOf(file, "G"), 3);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / (std::string(KSSqliteDBFileName) + ".damaged")));

  Instance next({"--folder", folder});
  EXPECT_EQ(next.ask("event 1 H"), "ok");
  EXPECT_EQ(next.ask("save"), "saved 1");
  EXPECT_TRUE(startsWith(next.ask("replaced"), "replaced 0 "));
  next.quit();
  EXPECT_EQ(eventsOf(file, "H"), 1);
}

// Events logged and never saved by anyone are in the file within the save bound: a process
// killed once they are there (no save asked for, no exit) keeps them all.
TEST(StoreInstancesTest, LoggedEventsReachTheFileWithinTheBoundAndSurviveAKill) {
  velmora::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const auto file = dir.path() / KSSqliteDBFileName;
  Instance run({"--folder", folder, "--threads"});
  ASSERT_TRUE(run.running());
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MODIFY), 0);
  ASSERT_EQ(run.ask("event 12 L"), "ok");
  // Waits for the store's log to change (the commit) and looks; a wait on the file, not a
  // clock: the deadline only ends a run that never saves.
  // Waits on the store's log (a commit writes it) and looks again at each write and every
  // 200 ms besides (a commit is visible only once its index is updated, after its writes):
  // a wait on the file, not on a clock; the 30 s deadline only ends a run that never saves.
  const std::string log = std::string(KSSqliteDBFileName) + "-wal";
  int found = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (found < 12 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      alignas(inotify_event) char buffer[4096];
      (void)!read(watch, buffer, sizeof buffer);
    }
    if (std::filesystem::exists(dir.path() / log)) found = eventsOf(file, "L");
  }
  close(watch);
  EXPECT_EQ(found, 12) << "saved without a save being asked for";
  run.killNow();
  EXPECT_EQ(eventsOf(file, "L"), 12) << "kept through the kill";
}

// A host forks (a helper that does not exec, a daemon) while its store has writes in flight.
// The child's exit(0) ends it at once, even while the store's queue is busy in the parent (its
// thread does not exist in the child); the parent's writes are saved by the parent, once.
TEST(StoreInstancesTest, AForkedChildExitsAtOnceWhileTheParentsStoreIsBusy) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / KSSqliteDBFileName;
  Instance host({"--folder", dir.path().string(), "--threads"});
  ASSERT_TRUE(host.running());
  ASSERT_EQ(host.ask("event 20 P"), "ok");
  ASSERT_EQ(host.ask("hold"), "held");
  EXPECT_EQ(host.ask("fork exit"), "forked exited 0");
  EXPECT_EQ(eventsOf(file, "P"), 0) << "nothing was saved for the parent by its child";
  ASSERT_EQ(host.ask("release"), "released");
  EXPECT_EQ(host.ask("save"), "saved 1");
  EXPECT_EQ(eventsOf(file, "P"), 20);
  host.quit();
  EXPECT_EQ(eventsOf(file, "P"), 20);
}

// A child that uses the store it inherited is refused: its writes are not acknowledged, the
// status says the store is unavailable to it, and nothing of its own nor of its parent's unsaved
// unit reaches the file through the parent's connection. The parent saves its unit after.
TEST(StoreInstancesTest, AForkedChildNeverWritesThroughItsParentsStore) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / KSSqliteDBFileName;
  Instance host({"--folder", dir.path().string(), "--threads"});
  ASSERT_TRUE(host.running());
  ASSERT_EQ(host.ask("event 20 P"), "ok");
  ASSERT_EQ(host.ask("save"), "saved 1");
  ASSERT_EQ(host.ask("event 5 Q"), "ok");
  EXPECT_EQ(host.ask("fork event 7 C"), "forked exited 0 saved 0 status 2");
  EXPECT_EQ(eventsOf(file, "C"), 0);
  EXPECT_EQ(host.ask("status"), "status 0 kept 0 dropped 0 ") << "the parent's store is its own still";
  EXPECT_EQ(host.ask("save"), "saved 1");
  EXPECT_EQ(host.ask("event 3 R"), "ok");
  EXPECT_EQ(host.ask("save"), "saved 1");
  host.quit();
  EXPECT_EQ(eventsOf(file, "P"), 20);
  EXPECT_EQ(eventsOf(file, "Q"), 5);
  EXPECT_EQ(eventsOf(file, "R"), 3);
  EXPECT_EQ(eventsOf(file, "C"), 0);
}

}  // namespace
}  // namespace velmora::kestrine
