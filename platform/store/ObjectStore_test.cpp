#include "platform/store/ObjectStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/store/StoreSchema.h"
#include "testing/EnforcedFilePermissions.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

namespace velmora::platform::store {
namespace {

using dispatch::VirtualScheduler;

// Owners with items (deleted with their owner) and notes (left behind, unlinked).
Model testModel() {
  Model m({Entity{"Owner",
                  {{"name", AttributeType::String, false},
                   {"count", AttributeType::Int64},
                   {"small", AttributeType::Int16},
                   {"port", AttributeType::UInt16},
                   {"ratio", AttributeType::Float},
                   {"weight", AttributeType::Double},
                   {"amount", AttributeType::Decimal},
                   {"flag", AttributeType::Boolean},
                   {"seen", AttributeType::Date},
                   {"tag", AttributeType::String, true, true}},
                  {}},
           Entity{"Item", {{"label", AttributeType::String}}, {}},
           Entity{"Note", {{"text", AttributeType::String}}, {}}});
  m.relate("Owner", "items", DeleteRule::Cascade, "Item", "owner");
  m.relate("Owner", "notes", DeleteRule::Nullify, "Note", "owner");
  return m;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ObjectStore> open(const Model& model = testModel(), Error* error = nullptr) {
    return ObjectStore::open(model, file(), scheduler, error);
  }
  std::filesystem::path file() const { return dir.path() / "test.sqlite"; }

  velmora::testing::TempDir dir;
  std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
};

TEST_F(ObjectStoreTest, ValuesReadBackAtTheirTypesAfterReopen) {
  const Date micro = Date::fromUnixMicros(1'700'000'000'123'457);
  struct Case {
    const char* key;
    Value written;
    Value expected;
  } cases[] = {
      {"count", Value(std::numeric_limits<std::int64_t>::max()), Value(std::numeric_limits<std::int64_t>::max())},
      {"small", Value(70000), Value(70000)},  // integers keep full width whatever the declared size
      {"port", Value(65535), Value(65535)},
      {"ratio", Value(10.123456789), Value(static_cast<double>(10.123456789f))},
      {"weight", Value(10.123456789), Value(10.123456789)},
      {"amount", Value(3.0), Value(3.0)},
      {"flag", Value(true), Value(true)},
      {"seen", Value(micro), Value(micro)},
      {"tag", Value("it's \"quoted\" — ü"), Value("it's \"quoted\" — ü")},
  };
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->performAndWait([&](StoreContext& c) {
      for (const auto& k : cases) {
        Dict d{{"name", Value("n")}, {k.key, k.written}};
        ASSERT_TRUE(c.insert("Owner", d)) << k.key;
      }
      ASSERT_TRUE(c.save());
    });
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->outcome(), OpenOutcome::Opened);
  store->performAndWait([&](StoreContext& c) {
    auto rows = c.fetch({.entity = "Owner"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ((*rows)[i][cases[i].key], cases[i].expected) << cases[i].key;
      // Every other optional attribute stays empty.
      EXPECT_EQ((*rows)[i].values.size(), 2u) << cases[i].key;
    }
  });
}

TEST_F(ObjectStoreTest, WritesThatDoNotFitAreRefused) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Case {
    const char* key;
    Value value;
  } cases[] = {
      {"count", Value("12")},
      {"count", Value(std::numeric_limits<std::uint64_t>::max())},
      {"count", Value(1.5)},
      {"ratio", Value(true)},
      {"ratio", Value(std::numeric_limits<double>::infinity())},
      {"seen", Value(12)},
      {"name", Value(12)},
      {"nosuch", Value(1)},
  };
  store->performAndWait([&](StoreContext& c) {
    auto row = c.insert("Owner", {{"name", Value("n")}});
    ASSERT_TRUE(row);
    for (const auto& k : cases) {
      Error error;
      EXPECT_FALSE(c.setValue(*row, k.key, k.value, &error)) << k.key;
      EXPECT_EQ(error.domain, storeerror::kDomain);
    }
    EXPECT_EQ(c.value(*row, "name"), Value("n"));
  });
}

TEST_F(ObjectStoreTest, UnsavedWritesAreVisibleAndOnlySavedOnesSurviveClose) {
  {
    auto store = open();
    store->performAndWait([&](StoreContext& c) {
      EXPECT_FALSE(c.hasChanges());
      auto a = c.insert("Owner", {{"name", Value("saved")}});
      ASSERT_TRUE(a);
      EXPECT_TRUE(c.hasChanges());
      EXPECT_EQ(c.count("Owner", {}), 1);
      ASSERT_TRUE(c.save());
      EXPECT_FALSE(c.hasChanges());
      ASSERT_TRUE(c.update(*a, {{"count", Value(5)}}));
      ASSERT_TRUE(c.insert("Owner", {{"name", Value("unsaved")}}));
      EXPECT_EQ(c.count("Owner", {}), 2);
      EXPECT_EQ(c.count("Owner", Predicate::eq("count", 5)), 1);
    });
  }
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    auto rows = c.fetch({.entity = "Owner"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["name"], Value("saved"));
    EXPECT_TRUE((*rows)[0]["count"].isAbsent());
  });
}

// A save drops only what can never be saved: the writes to the rows that lack a required
// attribute, and what no longer fits without them (a row linked to such a row); the rest of
// the unit is saved, and later saves work.
TEST_F(ObjectStoreTest, AFailedSaveDropsOnlyTheRowsItCannotSave) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    auto kept = c.insert("Owner", {{"name", Value("kept")}});
    ASSERT_TRUE(kept);
    ASSERT_TRUE(c.save());

    auto good = c.insert("Owner", {{"name", Value("good")}, {"count", Value(2)}});
    auto noName = c.insert("Owner", {{"count", Value(1)}});
    ASSERT_TRUE(good && noName);
    auto orphan = c.insert("Item", {{"label", Value("of no name")}, {"owner", Value(noName->pk)}});
    auto linked = c.insert("Item", {{"label", Value("linked late")}});
    ASSERT_TRUE(orphan && linked);
    ASSERT_TRUE(c.setRelated(*linked, "owner", *noName));
    ASSERT_TRUE(c.setValue(*kept, "name", Value()));
    ASSERT_TRUE(c.setValue(*good, "tag", Value("t")));
    LogCapture log;
    Error error;
    EXPECT_FALSE(c.save(&error));
    EXPECT_EQ(error.code, storeerror::kValidation);
    EXPECT_NE(error.localizedDescription.find("lacks a required attribute"), std::string::npos);
    EXPECT_EQ(log.count("save dropped"), 1u);
    EXPECT_FALSE(c.hasChanges());
    EXPECT_EQ(c.count("Owner", {}), 2);
    EXPECT_EQ(c.count("Owner", Predicate::eq("name", "kept")), 1) << "its clearing is dropped";
    EXPECT_FALSE(c.exists(*noName));
    EXPECT_FALSE(c.exists(*orphan)) << "it no longer fits";
    ASSERT_TRUE(c.exists(*linked)) << "only its link went";
    EXPECT_FALSE(c.relatedOne(*linked, "owner"));
    EXPECT_EQ(c.value(*good, "tag"), Value("t"));

    ASSERT_TRUE(c.insert("Owner", {{"name", Value("later")}}));
    EXPECT_TRUE(c.save());
  });
  store.reset();
  store = open();
  store->performAndWait([&](StoreContext& c) {
    auto rows = c.fetch({.entity = "Owner"});
    ASSERT_TRUE(rows);
    std::vector<std::string> names;
    for (const auto& r : *rows) names.push_back(r["name"].string() ? *r["name"].string() : "");
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "good", "later"}));
    EXPECT_EQ(c.count("Item", {}), 1);
  });
}

// A save that fails on the place (here a disk that takes no more bytes) drops nothing: the
// unit's inserts, updates and deletes stay unsaved and visible, under their own row ids,
// however many saves fail, and the first save that can write them writes each once.
TEST_F(ObjectStoreTest, ASaveThatFailsOnTheDiskKeepsItsUnitForTheNextSave) {
  auto store = open();
  ObjectID kept, doomed, first, second, third;
  store->performAndWait([&](StoreContext& c) {
    kept = *c.insert("Owner", {{"name", Value("kept")}});
    doomed = *c.insert("Owner", {{"name", Value("doomed")}});
    ASSERT_TRUE(c.insert("Item", {{"label", Value("of doomed")}, {"owner", Value(doomed.pk)}}));
    ASSERT_TRUE(c.save());

    first = *c.insert("Owner", {{"name", Value("first")}, {"tag", Value(std::string(20000, 'x'))}});
    ASSERT_TRUE(c.insert("Item", {{"label", Value("of first")}, {"owner", Value(first.pk)}}));
    ASSERT_TRUE(c.setValue(kept, "count", Value(7)));
    ASSERT_TRUE(c.remove(doomed));
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        velmora::testing::FileSizeLimit full(1);
        Error error;
        EXPECT_FALSE(c.save(&error)) << attempt;
        EXPECT_NE(error.code, storeerror::kValidation) << attempt;
      }
      EXPECT_TRUE(c.hasChanges()) << attempt;
      EXPECT_EQ(c.value(first, "name"), Value("first")) << attempt;
      EXPECT_EQ(c.value(kept, "count"), Value(7)) << attempt;
      EXPECT_FALSE(c.exists(doomed)) << attempt;
      EXPECT_EQ(c.count("Item", {}), 1) << attempt << ": the cascade holds";
      // Writes after a failed save join the kept unit.
      if (attempt == 0) second = *c.insert("Owner", {{"name", Value("second")}});
    }
    third = *c.insert("Owner", {{"name", Value("third")}});
    EXPECT_GT(third.pk, second.pk);
    EXPECT_GT(second.pk, first.pk);
    EXPECT_TRUE(c.save());
    EXPECT_FALSE(c.hasChanges());
  });
  store.reset();
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name || ':' || ifnull(count, '-'), ' ') FROM Owner").getString(),
            "kept:7 first:- second:- third:-");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(label) FROM Item").getString(), "of first");
  EXPECT_EQ(db.execAndGet(fmt::format("SELECT id FROM Owner WHERE name = 'first'")).getInt64(), first.pk);
}

// Each row written while the disk stays full, and after it is freed, holds its own values:
// the writes kept from a unit SQLite dropped are applied again before a new write runs, and
// no statement runs with values bound by another write (the kept writes' own buffers are
// let go once they are applied again).
TEST_F(ObjectStoreTest, RowsWrittenAroundALostUnitKeepTheirOwnValues) {
  auto store = open();
  const auto tagOf = [](const std::string& name) { return "tag of " + name + " " + std::string(300, 'x'); };
  store->performAndWait([&](StoreContext& c) {
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("saved")}, {"tag", Value(tagOf("saved"))}}));
    ASSERT_TRUE(c.save());
    {
      // More than SQLite's page cache holds: it has to write to the file before the save,
      // fails, and drops the unit.
      velmora::testing::FileSizeLimit full(1);
      for (int i = 0; i < 12000; ++i) {
        const std::string name = fmt::format("during {}", i);
        c.insert("Owner", {{"name", Value(name)}, {"tag", Value(tagOf(name))}});
      }
    }
    for (int i = 0; i < 3; ++i) {
      const std::string name = fmt::format("after {}", i);
      ASSERT_TRUE(c.insert("Owner", {{"name", Value(name)}, {"tag", Value(tagOf(name))}})) << name;
    }
    EXPECT_TRUE(c.save());
  });
  store.reset();
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT name, tag FROM Owner ORDER BY id");
  std::vector<std::string> after;
  int wrong = 0;
  while (rows.executeStep()) {
    const std::string name = rows.getColumn(0).getString();
    if (rows.getColumn(1).getString() != tagOf(name)) ++wrong;
    if (name.rfind("after", 0) == 0) after.push_back(name);
  }
  EXPECT_EQ(wrong, 0) << "rows holding another write's values";
  EXPECT_EQ(after, (std::vector<std::string>{"after 0", "after 1", "after 2"}));
}

// While the file cannot be written, the writes kept for it are bounded: past the bound a
// write is refused where its caller sees it (and logged once), none kept is dropped, and
// once a save gets the kept ones into the file writes are taken again.
TEST_F(ObjectStoreTest, WhileTheDiskStaysFullTheKeptWritesAreBoundedAndThoseBeyondRefused) {
  auto store = open();
  const std::string big(1 << 20, 'b');
  std::vector<std::int64_t> taken;
  store->performAndWait([&](StoreContext& c) {
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("saved")}}));
    ASSERT_TRUE(c.save());
    LogCapture log;
    {
      velmora::testing::FileSizeLimit full(1);
      const std::size_t rows = StoreContext::kOutageBytesAtMost / big.size() + 8;
      std::size_t refused = 0;
      for (std::size_t i = 0; i < rows; ++i) {
        Error error;
        auto row = c.insert("Owner", {{"name", Value(fmt::format("r{}", i))}, {"tag", Value(big)}}, &error);
        if (row) {
          EXPECT_EQ(refused, 0u) << "a write is taken after one was refused, row " << i;
          taken.push_back(row->pk);
        } else {
          EXPECT_EQ(error.code, storeerror::kRefused) << i << ": " << error.localizedDescription;
          ++refused;
        }
      }
      EXPECT_TRUE(c.placeFailing());
      EXPECT_GE(refused, 8u);
      EXPECT_EQ(c.refusedWrites(), refused);
      EXPECT_EQ(c.keptWrites(), taken.size());
      EXPECT_LE(c.keptBytes(), StoreContext::kOutageBytesAtMost + big.size() + 1024);
      EXPECT_EQ(log.count("refused"), 1u) << "logged once an outage";
      // A delete is refused the same way; the kept writes stay as they were.
      Error error;
      EXPECT_FALSE(c.remove(*c.objectID("Owner", taken.front()), &error));
      EXPECT_EQ(error.code, storeerror::kRefused);
      EXPECT_FALSE(c.save());
      EXPECT_EQ(c.count("Owner", {}), static_cast<std::int64_t>(taken.size()) + 1) << "the kept unit stays applied";
    }
    EXPECT_TRUE(c.save());
    EXPECT_FALSE(c.placeFailing());
    EXPECT_TRUE(c.insert("Owner", {{"name", Value("after")}}));
    EXPECT_TRUE(c.save());
  });
  store.reset();
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM Owner").getInt64(), static_cast<std::int64_t>(taken.size()) + 2);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM Owner WHERE length(tag) = 1048576").getInt64(),
            static_cast<std::int64_t>(taken.size()));
}

// The write that finds the disk full may make SQLite drop the whole unit: the reads right
// after it (an upsert's lookup, a fetch, a count) still see every write taken, that one too.
TEST_F(ObjectStoreTest, ReadsRightAfterAWriteTheDiskFailedSeeTheWholeUnit) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("saved")}}));
    ASSERT_TRUE(c.save());
    LogCapture log;
    velmora::testing::FileSizeLimit full(1);
    int written = 0;
    while (log.count("could not reach the store file") == 0 && written < 100000) {
      const std::string name = fmt::format("n{}", written);
      ASSERT_TRUE(c.insert("Owner", {{"name", Value(name)}, {"tag", Value(name + std::string(300, 't'))}})) << name;
      ++written;
    }
    ASSERT_EQ(log.count("could not reach the store file"), 1u) << "the disk never failed a write";
    const std::string last = fmt::format("n{}", written - 1);
    EXPECT_TRUE(c.firstObjectID("Owner", "tag", Value(last + std::string(300, 't')))) << "the failed write itself";
    EXPECT_TRUE(c.firstObjectID("Owner", "name", Value("n0")));
    EXPECT_EQ(c.count("Owner", {}), written + 1);
    EXPECT_FALSE(c.save());
    EXPECT_EQ(c.count("Owner", {}), written + 1);
  });
}

// On a real full disk: a small tmpfs, mounted over the store's folder in a child process of
// its own mount namespace, fills up (SQLite meets ENOSPC, not the size cap); every write is
// kept with its own values, the saves fail, and once the tmpfs is made larger the next save
// writes them all. Skipped where the process may not mount.
TEST_F(ObjectStoreTest, OnARealFullDiskEveryWriteIsKeptAndLandsOnceThereIsRoom) {
  constexpr int kRows = 3000;
  const auto tagOf = [](int i) { return fmt::format("tag of row {} ", i) + std::string(1000, 't'); };
  const std::string folder = dir.path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 passed, 77 no mount here, others name the check that failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velmora-full", folder.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      ::_exit(77);
    }
    auto scheduler = std::make_shared<VirtualScheduler>();
    int code = 0;
    {
      LogCapture log;
      auto store = ObjectStore::open(testModel(), file(), scheduler);
      if (!store) ::_exit(10);
      store->performAndWait([&](StoreContext& c) {
        if (!c.insert("Owner", {{"name", Value("saved")}}) || !c.save()) code = 11;
        for (int i = 0; i < kRows && code == 0; ++i) {
          if (!c.insert("Owner", {{"name", Value(fmt::format("r{}", i))}, {"tag", Value(tagOf(i))}})) code = 12;
        }
        if (code == 0 && log.count("could not reach the store file") == 0) code = 13;  // the disk never filled
        if (code == 0 && c.save()) code = 14;
        if (code == 0 && c.count("Owner", {}) != kRows + 1) code = 15;
        if (code == 0 && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=64m,mode=0700") != 0) code = 16;
        if (code == 0 && !c.save()) code = 17;
      });
    }
    if (code == 0) {
      SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
      SQLite::Statement rows(db, "SELECT name, tag FROM Owner WHERE name != 'saved' ORDER BY id");
      int n = 0;
      while (rows.executeStep()) {
        if (rows.getColumn(0).getString() != fmt::format("r{}", n) || rows.getColumn(1).getString() != tagOf(n)) {
          code = 18;
          break;
        }
        ++n;
      }
      if (code == 0 && n != kRows) code = 19;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed (see the exit codes in the child)";
}

// Field lists write like dictionaries, in their own order, and are refused the same way; a
// key given twice is refused too.
TEST_F(ObjectStoreTest, FieldListWritesCheckTheirKeysAndValues) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    const Field owner[] = {{"tag", Value("t")}, {"name", Value("o")}, {"ratio", Value(10.123456789)}};
    auto row = c.insertRow("Owner", owner);
    ASSERT_TRUE(row);
    const Field item[] = {{"label", Value("i")}, {"owner", Value(row->pk)}};
    auto child = c.insertRow("Item", item);
    ASSERT_TRUE(child);
    EXPECT_EQ(c.relatedMany(*row, "items"), std::vector<ObjectID>{*child});
    const Field change[] = {{"count", Value(3)}, {"tag", Value()}};
    ASSERT_TRUE(c.updateRow(*row, change));
    const Dict expected{{"name", Value("o")}, {"count", Value(3)}, {"ratio", Value(static_cast<double>(10.123456789f))}};
    EXPECT_EQ(c.values(*row), expected);
    // Empty fields are left out of a new row, unlooked at; the others are written.
    const Field sparse[] = {{"owner", Value(null)}, {"label", Value("j")}, {"nosuch", Value()}};
    auto loose = c.insertNonEmptyRow("Item", sparse);
    ASSERT_TRUE(loose);
    EXPECT_EQ(c.values(*loose), (Dict{{"label", Value("j")}}));
    EXPECT_EQ(c.relatedOne(*loose, "owner"), std::nullopt);

    struct Case {
      const char* what;
      std::vector<Field> fields;
      std::int64_t code;
    } cases[] = {
        {"unknown key", {{"name", Value("x")}, {"nosuch", Value(1)}}, storeerror::kQuery},
        {"to-many end", {{"name", Value("x")}, {"items", Value(1)}}, storeerror::kQuery},
        {"key twice", {{"name", Value("x")}, {"count", Value(1)}, {"name", Value("y")}}, storeerror::kQuery},
        {"value that does not fit", {{"name", Value("x")}, {"count", Value("12")}}, storeerror::kValidation},
    };
    for (const auto& k : cases) {
      Error error;
      EXPECT_FALSE(c.insertRow("Owner", k.fields, &error)) << k.what;
      EXPECT_EQ(error.code, k.code) << k.what;
      EXPECT_FALSE(c.updateRow(*row, k.fields)) << k.what;
    }
    Error error;
    EXPECT_FALSE(c.insertRow("Nosuch", owner, &error));
    EXPECT_EQ(error.code, storeerror::kQuery);
    EXPECT_EQ(c.count("Owner", {}), 1);
    EXPECT_EQ(c.values(*row), expected);
    EXPECT_TRUE(c.save());
  });
}

// A save checks the rows written since the last one that may lack a required attribute:
// what counts is the row as it stands at the save, whichever writes made it so.
TEST_F(ObjectStoreTest, SaveJudgesEachWrittenRowAsItStands) {
  auto store = open();
  struct Case {
    const char* what;
    std::function<void(StoreContext&, ObjectID kept)> write;
    bool saves;
  } cases[] = {
      {"inserted without, then given it",
       [](StoreContext& c, ObjectID) {
         auto row = c.insert("Owner", {{"count", Value(1)}});
         ASSERT_TRUE(row);
         const Field name{"name", Value("late")};
         ASSERT_TRUE(c.updateRow(*row, std::span(&name, 1)));
       },
       true},
      {"inserted with, then cleared",
       [](StoreContext& c, ObjectID) {
         const Field name{"name", Value("n")};
         auto row = c.insertRow("Owner", std::span(&name, 1));
         ASSERT_TRUE(row);
         const Field cleared{"name", Value(null)};
         ASSERT_TRUE(c.updateRow(*row, std::span(&cleared, 1)));
       },
       false},
      {"saved row cleared, then given it again",
       [](StoreContext& c, ObjectID kept) {
         ASSERT_TRUE(c.setValue(kept, "name", Value()));
         ASSERT_TRUE(c.setValue(kept, "name", Value("again")));
       },
       true},
      {"saved row cleared and deleted",
       [](StoreContext& c, ObjectID kept) {
         ASSERT_TRUE(c.setValue(kept, "name", Value()));
         ASSERT_TRUE(c.remove(kept));
       },
       true},
      {"an empty text is not empty", [](StoreContext& c, ObjectID kept) { ASSERT_TRUE(c.setValue(kept, "name", Value(""))); },
       true},
  };
  for (const auto& k : cases) {
    store->performAndWait([&](StoreContext& c) {
      auto kept = c.insert("Owner", {{"name", Value("kept")}});
      ASSERT_TRUE(kept);
      ASSERT_TRUE(c.save());
      const auto before = c.count("Owner", {});
      k.write(c, *kept);
      EXPECT_EQ(c.save(), k.saves) << k.what;
      if (!k.saves) {
        EXPECT_EQ(c.count("Owner", {}), before) << k.what;
      }
      EXPECT_EQ(c.count("Owner", Predicate::eq("name", Value())), 0) << k.what;
    });
  }
}

// Work performed in a row shares one queue item but keeps its order, also around waits; work
// still queued when the scheduler goes is dropped with what it holds, the store included.
TEST_F(ObjectStoreTest, PerformedWorkKeepsItsOrderAndIsDroppedWithItsQueue) {
  auto store = open();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    store->perform([&order, i](StoreContext& c) {
      order.push_back(i);
      EXPECT_TRUE(c.insert("Note", {{"text", Value(std::to_string(i))}}));
    });
  }
  store->performAndWait([&](StoreContext& c) {
    order.push_back(10);
    EXPECT_EQ(c.count("Note", {}), 3);
    store->perform([&order](StoreContext&) { order.push_back(11); });  // queued behind this wait
    order.push_back(12);
  });
  store->perform([&order](StoreContext&) { order.push_back(20); });
  store->performAndWait([&](StoreContext&) { order.push_back(30); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 12, 11, 20, 30}));

  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  std::weak_ptr<ObjectStore> weakStore = store;
  store->perform([sentinel, store](StoreContext&) { ADD_FAILURE() << "dropped work ran"; });
  store->perform([sentinel](StoreContext&) { ADD_FAILURE() << "dropped work ran"; });
  sentinel.reset();
  store.reset();
  EXPECT_FALSE(watched.expired()) << "queued work holds what it captured";
  scheduler.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(weakStore.expired()) << "work that holds its own store does not keep it";
}

TEST_F(ObjectStoreTest, DeletesFollowTheRelationshipsRules) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    auto owner = c.insert("Owner", {{"name", Value("o")}});
    auto other = c.insert("Owner", {{"name", Value("p")}});
    auto item = c.insert("Item", {{"label", Value("i")}});
    auto otherItem = c.insert("Item", {{"label", Value("j")}});
    auto note = c.insert("Note", {{"text", Value("n")}});
    ASSERT_TRUE(owner && other && item && otherItem && note);
    ASSERT_TRUE(c.setRelated(*item, "owner", *owner));
    ASSERT_TRUE(c.setRelated(*otherItem, "owner", *other));
    ASSERT_TRUE(c.setRelated(*note, "owner", *owner));
    EXPECT_EQ(c.relatedMany(*owner, "items"), std::vector<ObjectID>{*item});
    EXPECT_EQ(c.relatedOne(*note, "owner"), owner);
    EXPECT_FALSE(c.setRelated(*note, "owner", *item));  // wrong destination

    ASSERT_TRUE(c.remove(*owner));
    EXPECT_FALSE(c.exists(*owner));
    EXPECT_FALSE(c.exists(*item));
    EXPECT_TRUE(c.exists(*otherItem));
    ASSERT_TRUE(c.exists(*note));
    EXPECT_EQ(c.relatedOne(*note, "owner"), std::nullopt);
    EXPECT_TRUE(c.save());
  });
}

TEST_F(ObjectStoreTest, FetchOrdersPagesAndReportsBadKeys) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    for (int i : {3, 1, 2, 1}) ASSERT_TRUE(c.insert("Owner", {{"name", Value(std::to_string(i))}, {"count", Value(i)}}));
    auto names = [&](FetchRequest r) {
      std::vector<std::string> out;
      auto rows = c.fetch(r);
      if (rows) {
        for (const auto& row : *rows) out.push_back(*row["name"].string() + "@" + std::to_string(row.id.pk));
      }
      return out;
    };
    EXPECT_EQ(names({.entity = "Owner"}), (std::vector<std::string>{"3@1", "1@2", "2@3", "1@4"}));
    EXPECT_EQ(names({.entity = "Owner", .sort = {{"count", false}}}),
              (std::vector<std::string>{"3@1", "2@3", "1@2", "1@4"}));
    EXPECT_EQ(names({.entity = "Owner", .sort = {{"count", true}}, .offset = 1, .limit = 2}),
              (std::vector<std::string>{"1@4", "2@3"}));
    // Pages keyed on the row id: each resumes after the last row of the one before.
    EXPECT_EQ(names({.entity = "Owner", .predicate = Predicate::gt("id", 1), .limit = 2}),
              (std::vector<std::string>{"1@2", "2@3"}));
    EXPECT_EQ(names({.entity = "Owner", .predicate = Predicate::gt("id", 3) && Predicate::eq("name", "1"), .limit = 2}),
              (std::vector<std::string>{"1@4"}));
    auto bare = c.fetch({.entity = "Owner", .includesPropertyValues = false});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 4u);
    EXPECT_TRUE((*bare)[0].values.empty());

    for (const Predicate& bad : {Predicate::eq("nosuch", 1), Predicate::eq("items", 1),
                                 Predicate::anyMember("name", Predicate::eq("label", "x")),
                                 Predicate::eq("seen", "not a date")}) {
      Error error;
      EXPECT_FALSE(c.fetch({.entity = "Owner", .predicate = bad}, &error));
      EXPECT_EQ(error.code, storeerror::kQuery);
      EXPECT_FALSE(c.count("Owner", bad));
    }
    EXPECT_FALSE(c.fetch({.entity = "Nope"}));
  });
}

// The kept lookup answers as a fetch of key == value with limit 1 would: the oldest match,
// nil for an empty attribute, values compared at the attribute's type, a quote literally.
TEST_F(ObjectStoreTest, FirstObjectIDAnswersAsTheEqualityFetch) {
  auto store = open();
  store->performAndWait([&](StoreContext& c) {
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("o'1")}, {"count", Value(5)}}));
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("b")}}));
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("o'1")}, {"count", Value(5)}}));
    struct Case {
      const char* key;
      Value value;
    } cases[] = {{"name", Value("o'1")}, {"name", Value("b")}, {"name", Value("zz")},
                 {"count", Value(5)}, {"count", Value()}};
    for (const auto& k : cases) {
      SCOPED_TRACE(k.key);
      auto rows = c.fetch({.entity = "Owner", .predicate = Predicate::eq(k.key, k.value), .limit = 1,
                           .includesPropertyValues = false});
      ASSERT_TRUE(rows);
      auto found = c.firstObjectID("Owner", k.key, k.value);
      EXPECT_EQ(found.has_value(), !rows->empty());
      if (found && !rows->empty()) {
        EXPECT_EQ(found->pk, rows->front().id.pk);
      }
    }
    EXPECT_EQ(c.firstObjectID("Owner", "name", Value("o'1"))->pk, 1);
    Error error;
    EXPECT_FALSE(c.firstObjectID("Owner", "nosuch", Value(1), &error));
    EXPECT_EQ(error.code, storeerror::kQuery);
    EXPECT_FALSE(c.firstObjectID("Owner", "seen", Value("not a date"), &error));
  });
}

// Lookups of texts no row holds are answered without a query (see StoreContext): whatever
// was written, updated, deleted, rolled back or reopened in between, a lookup finds what
// the equality fetch finds, also past the point where the kept texts are gathered again.
TEST_F(ObjectStoreTest, FirstObjectIDFindsWhatTheFetchFindsThroughEveryKindOfChange) {
  std::mt19937 random(7);
  std::vector<std::string> texts{"", std::string("nul\0inside", 10), "ü", "o'1"};
  for (int i = 0; i < 300; ++i) texts.push_back("text-" + std::to_string(i));
  const auto any = [&] { return texts[random() % texts.size()]; };
  const auto agree = [&](StoreContext& c, const std::string& text) {
    auto rows = c.fetch({.entity = "Note", .predicate = Predicate::eq("text", Value(text)), .limit = 1,
                         .includesPropertyValues = false});
    ASSERT_TRUE(rows);
    auto found = c.firstObjectID("Note", "text", Value(text));
    ASSERT_EQ(found.has_value(), !rows->empty()) << text;
    if (found) {
      EXPECT_EQ(found->pk, rows->front().id.pk) << text;
    }
  };

  auto store = open();
  std::vector<std::int64_t> rows;
  for (int step = 0; step < 1500; ++step) {
    const unsigned op = random() % 20;
    if (op == 0) {
      store.reset();
      store = open();
      ASSERT_TRUE(store);
      rows.clear();
      store->performAndWait([&](StoreContext& c) {
        auto all = c.fetch({.entity = "Note", .includesPropertyValues = false});
        for (const auto& r : *all) rows.push_back(r.id.pk);
        for (const auto& text : texts) agree(c, text);
      });
      continue;
    }
    store->performAndWait([&](StoreContext& c) {
      if (op < 8 || rows.empty()) {
        rows.push_back(c.insert("Note", {{"text", Value(any())}})->pk);
      } else if (op < 12) {
        const auto row = *c.objectID("Note", rows[random() % rows.size()]);
        EXPECT_TRUE(c.update(row, {{"text", random() % 4 == 0 ? Value(null) : Value(any())}}));
      } else if (op < 14) {
        const std::size_t at = random() % rows.size();
        EXPECT_TRUE(c.remove(*c.objectID("Note", rows[at])));
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op < 17) {
        EXPECT_TRUE(c.save());
      } else {
        c.rollback();
        rows.clear();
        auto all = c.fetch({.entity = "Note", .includesPropertyValues = false});
        for (const auto& r : *all) rows.push_back(r.id.pk);
      }
      // After a rollback every text is asked for: it may bring back texts gathered without.
      if (op >= 17) {
        for (const auto& text : texts) agree(c, text);
      } else {
        for (int i = 0; i < 8; ++i) agree(c, any());
      }
    });
  }

  // Enough new texts that the kept ones are gathered again from the table, more than once.
  store->performAndWait([&](StoreContext& c) {
    for (int i = 0; i < 40'000; ++i) {
      const std::string text = "many-" + std::to_string(i);
      ASSERT_TRUE(c.insert("Note", {{"text", Value(text)}}));
      if (i % 997 == 0) {
        agree(c, text);
        agree(c, "many-" + std::to_string(i + 1));
      }
    }
    for (int i = 0; i < 40'000; i += 1'001) agree(c, "many-" + std::to_string(i));
    for (const auto& text : texts) agree(c, text);
    ASSERT_TRUE(c.save());
  });
}

// A column that holds something other than a text (written by other means) is looked up
// by its query every time.
TEST_F(ObjectStoreTest, FirstObjectIDQueriesAColumnHoldingOtherThanTexts) {
  open().reset();
  {
    SQLite::Database db(file().string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO Note (id, text) VALUES (1, X'6869')");
  }
  auto store = open();
  ASSERT_TRUE(store);
  store->performAndWait([&](StoreContext& c) {
    EXPECT_FALSE(c.firstObjectID("Note", "text", Value("hi")));
    auto written = c.insert("Note", {{"text", Value("later")}});
    ASSERT_TRUE(written);
    EXPECT_EQ(c.firstObjectID("Note", "text", Value("later"))->pk, written->pk);
    EXPECT_FALSE(c.firstObjectID("Note", "text", Value("never")));
  });
}

TEST_F(ObjectStoreTest, ConnectionIsTouchedOnlyOnItsQueueAndWaitsNest) {
  auto store = open();
  StoreContext* context = nullptr;
  store->performAndWait([&](StoreContext& c) {
    context = &c;
    int depth = 0;
    store->performAndWait([&](StoreContext& inner) {
      ++depth;
      EXPECT_TRUE(inner.insert("Owner", {{"name", Value("nested")}}));
    });
    EXPECT_EQ(depth, 1);
  });
  const std::size_t before = programmingErrorCount();
  Error error;
  EXPECT_FALSE(context->insert("Owner", {{"name", Value("off queue")}}, &error));
  EXPECT_EQ(error.code, storeerror::kWrongQueue);
  EXPECT_FALSE(context->count("Owner", {}));
  EXPECT_EQ(programmingErrorCount(), before + 2);
  bool ran = false;
  store->perform([&](StoreContext& c) {
    ran = true;
    EXPECT_EQ(c.count("Owner", {}), 1);
  });
  scheduler->runUntilIdle();
  EXPECT_TRUE(ran);
}

TEST_F(ObjectStoreTest, SchemaCarriesForeignKeyActionsIndexesAndTheModelHash) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->outcome(), OpenOutcome::Created);
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  SQLite::Statement fk(db, "SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('Note')");
  ASSERT_TRUE(fk.executeStep());
  EXPECT_EQ(fk.getColumn(0).getString() + "." + fk.getColumn(1).getString() + " " + fk.getColumn(2).getString(),
            "Owner.owner SET NULL");
  SQLite::Statement fk2(db, "SELECT on_delete FROM pragma_foreign_key_list('Item')");
  ASSERT_TRUE(fk2.executeStep());
  EXPECT_EQ(fk2.getColumn(0).getString(), "CASCADE");
  SQLite::Statement ix(db, "SELECT name FROM pragma_index_list('Owner')");
  ASSERT_TRUE(ix.executeStep());
  EXPECT_EQ(ix.getColumn(0).getString(), "Owner_tag");
  EXPECT_EQ(db.execAndGet("SELECT value FROM store_metadata WHERE key = 'model_hash'").getString(),
            testModel().hash());
}

// --- opening and migration --------------------------------------------------------------

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ObjectStoreTest, UnusableFilesAreReplacedWithTheirSidecars) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"garbage", [](const std::filesystem::path& p) { writeFile(p, std::string(4096, 'x')); }},
      {"foreign schema",
       [](const std::filesystem::path& p) {
         SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("CREATE TABLE Owner (x TEXT); INSERT INTO Owner VALUES ('old')");
       }},
      {"changed attribute type",
       [](const std::filesystem::path& p) {
         Model m = testModel();
         m.entities()[0].attributes[1].type = AttributeType::String;
         VirtualScheduler s;
         auto old = ObjectStore::open(m, p, std::shared_ptr<VirtualScheduler>(&s, [](auto*) {}));
         old->performAndWait([](StoreContext& c) {
           c.insert("Owner", {{"name", Value("old")}});
           c.save();
         });
       }},
      {"metadata table of another layout",
       [](const std::filesystem::path& p) {
         SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("CREATE TABLE store_metadata (name TEXT, data BLOB); CREATE TABLE Owner (id INTEGER PRIMARY KEY)");
       }},
      {"migration the tables refuse",
       [](const std::filesystem::path& p) {
         // Made by a model without "tag", then given a "tag" column by something else: adding
         // the column fails.
         Model m = testModel();
         m.entities()[0].attributes.pop_back();
         VirtualScheduler s;
         ObjectStore::open(m, p, std::shared_ptr<VirtualScheduler>(&s, [](auto*) {}));
         SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
         db.exec("ALTER TABLE Owner ADD COLUMN tag BLOB");
       }},
      {"this model's metadata over a table that lost a column",
       [](const std::filesystem::path& p) {
         VirtualScheduler s;
         ObjectStore::open(testModel(), p, std::shared_ptr<VirtualScheduler>(&s, [](auto*) {}));
         SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
         db.exec("ALTER TABLE Owner DROP COLUMN weight");
       }},
  };
  for (const auto& k : cases) {
    removeStoreFiles(file());
    k.make(file());
    for (const char* suffix : {"-journal", "-shm", "-wal"}) writeFile(file().string() + suffix, "stale sidecar");
    auto store = open();
    ASSERT_TRUE(store) << k.name;
    EXPECT_EQ(store->outcome(), OpenOutcome::Recreated) << k.name;
    EXPECT_FALSE(std::filesystem::exists(file().string() + "-journal")) << k.name;
    for (const char* suffix : {"-shm", "-wal"}) {
      EXPECT_NE(readFile(file().string() + suffix).rfind("stale sidecar", 0), 0u) << k.name << suffix;
    }
    store->performAndWait([&](StoreContext& c) {
      EXPECT_EQ(c.count("Owner", {}), 0) << k.name;
      EXPECT_TRUE(c.insert("Owner", {{"name", Value("new")}, {"count", Value(1)}})) << k.name;
      EXPECT_TRUE(c.save()) << k.name;
    });
  }
}

TEST_F(ObjectStoreTest, AdditiveModelChangesMigrateInPlace) {
  Model older = testModel();
  older.entities()[0].attributes.pop_back();  // no "tag" yet
  older.entities().pop_back();                // no Note entity yet
  older.entities()[0].relationships.pop_back();
  ASSERT_EQ(older.validate(), "");
  {
    auto store = open(older);
    ASSERT_TRUE(store);
    store->performAndWait([](StoreContext& c) {
      auto o = c.insert("Owner", {{"name", Value("kept")}, {"count", Value(7)}});
      auto i = c.insert("Item", {{"label", Value("i")}, {"owner", Value(o->pk)}});
      ASSERT_TRUE(o && i);
      ASSERT_TRUE(c.save());
    });
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->outcome(), OpenOutcome::Migrated);
  store->performAndWait([](StoreContext& c) {
    auto rows = c.fetch({.entity = "Owner"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["count"], Value(7));
    EXPECT_TRUE((*rows)[0]["tag"].isAbsent());
    EXPECT_EQ(c.relatedMany((*rows)[0].id, "items").size(), 1u);
    ASSERT_TRUE(c.setValue((*rows)[0].id, "tag", Value("t")));
    auto note = c.insert("Note", {{"text", Value("n")}, {"owner", Value((*rows)[0].id.pk)}});
    ASSERT_TRUE(note);
    EXPECT_TRUE(c.save());
  });
  store.reset();
  store = open();
  EXPECT_EQ(store->outcome(), OpenOutcome::Opened);
  // A store made by the newer model is not for the older one: it starts over.
  store.reset();
  store = open(older);
  EXPECT_EQ(store->outcome(), OpenOutcome::Recreated);
}

TEST_F(ObjectStoreTest, AFolderThatCannotHoldTheStoreFailsWithoutDeletingAnything) {
  const auto blocker = dir.path() / "docs";
  writeFile(blocker, "a file where the folder should be");
  Error error;
  auto store = ObjectStore::open(testModel(), blocker / "test.sqlite", scheduler, &error);
  EXPECT_FALSE(store);
  EXPECT_EQ(error.domain, storeerror::kDomain);
  EXPECT_EQ(error.code, storeerror::kOpen);
  EXPECT_EQ(readFile(blocker), "a file where the folder should be");
  std::filesystem::remove(blocker);
  store = ObjectStore::open(testModel(), blocker / "test.sqlite", scheduler, &error);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->outcome(), OpenOutcome::Created);
}

// A store file its user may not write is the user's data all the same: it is kept with
// every row and refused, whether the mode binds the user (a plain user) or not (a user whose
// privileges pass over modes heeds the mode all the same), and it opens as before once it
// may be written again.
TEST_F(ObjectStoreTest, AFileThatMayNotBeWrittenIsKeptWithItsRowsAndRefused) {
  const auto rows = [&] {
    SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT group_concat(name) FROM Owner").getString();
  };
  for (const bool enforce : {true, false}) {
    removeStoreFiles(file());
    {
      auto store = open();
      ASSERT_TRUE(store);
      store->performAndWait([](StoreContext& c) {
        c.insert("Owner", {{"name", Value("kept")}});
        ASSERT_TRUE(c.save());
      });
    }
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    {
      std::optional<velmora::testing::EnforcedFilePermissions> enforced;
      if (enforce) enforced.emplace();
      Error error;
      EXPECT_FALSE(open(testModel(), &error)) << enforce;
      EXPECT_EQ(error.code, storeerror::kOpen) << enforce;
      EXPECT_NE(error.localizedDescription.find("cannot be written"), std::string::npos)
          << enforce << ": " << error.localizedDescription;
    }
    ASSERT_TRUE(std::filesystem::exists(file())) << enforce;
    EXPECT_EQ(rows(), "kept") << enforce;
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto store = open();
    ASSERT_TRUE(store) << enforce;
    EXPECT_EQ(store->outcome(), OpenOutcome::Opened) << enforce;
  }
}

// A file of another user at the store's place is not this user's store: refused, untouched.
TEST_F(ObjectStoreTest, AnotherUsersFileIsRefusedUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged user can give a file away";
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->performAndWait([](StoreContext& c) {
      c.insert("Owner", {{"name", Value("theirs")}});
      ASSERT_TRUE(c.save());
    });
  }
  ASSERT_EQ(::chown(file().c_str(), 4242, 4242), 0);
  Error error;
  EXPECT_FALSE(open(testModel(), &error));
  EXPECT_NE(error.localizedDescription.find("another user"), std::string::npos) << error.localizedDescription;
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name) FROM Owner").getString(), "theirs");
}

TEST_F(ObjectStoreTest, AFolderThatCannotBeWrittenIsRefusedUntouched) {
  velmora::testing::EnforcedFilePermissions enforced;
  if (!enforced.active()) GTEST_SKIP() << "file permissions cannot be made to bind this thread";
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->performAndWait([](StoreContext& c) {
      c.insert("Owner", {{"name", Value("new")}});
      ASSERT_TRUE(c.save());
    });
  }
  // A folder that cannot be written: no store, clearly, and the file stays as it was; the same
  // for a folder with no store in it yet. (The closed store left no log sidecars, which the
  // store would have to create.)
  {
    SQLite::Database db(file().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
  ASSERT_FALSE(std::filesystem::exists(file().string() + "-wal"));
  const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec;
  std::filesystem::permissions(dir.path(), readOnly);
  for (const auto& target : {file(), dir.path() / "fresh.sqlite"}) {
    Error error;
    EXPECT_FALSE(ObjectStore::open(testModel(), target, scheduler, &error)) << target;
    EXPECT_EQ(error.code, storeerror::kOpen) << target;
    EXPECT_FALSE(error.localizedDescription.empty()) << target;
  }
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh.sqlite"));
  SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name) FROM Owner").getString(), "new");
}

TEST_F(ObjectStoreTest, AFileHasOneStoreAtATime) {
  auto first = open();
  ASSERT_TRUE(first);
  Error error;
  EXPECT_FALSE(open(testModel(), &error));
  EXPECT_EQ(error.code, storeerror::kOpen);
  EXPECT_NE(error.localizedDescription.find("in use"), std::string::npos) << error.localizedDescription;
  // The owner keeps its unit of work open across writes and saves them as usual.
  first->performAndWait([](StoreContext& c) {
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("first")}}));
    ASSERT_TRUE(c.save());
    ASSERT_TRUE(c.insert("Owner", {{"name", Value("pending")}}));
  });
  first.reset();
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome(), OpenOutcome::Opened);
  second->performAndWait([](StoreContext& c) { EXPECT_EQ(c.count("Owner", {}), 1); });
}

// A named pipe, a folder or a socket where the store or one of its companion files belongs is
// refused at once (opening a pipe would wait for ever for a writer, holding the owner's
// lock), left as it is, and the store opens once a regular file may be made there.
TEST_F(ObjectStoreTest, AFileThatIsNotARegularOneIsRefusedAtOnceAndLeftAsItIs) {
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const std::string&)> make;
    const char* kind;
  } cases[] = {
      {"a named pipe at the store", "", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"a named pipe at the log", "-wal", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"a folder at the store", "", [](const std::string& p) { std::filesystem::create_directory(p); }, "a folder"},
  };
  for (const auto& k : cases) {
    const std::string at = file().string() + k.suffix;
    k.make(at);
    Error error;
    EXPECT_FALSE(open(testModel(), &error)) << k.name;
    EXPECT_EQ(error.code, storeerror::kOpen) << k.name;
    EXPECT_NE(error.localizedDescription.find(k.kind), std::string::npos) << k.name << ": " << error.localizedDescription;
    struct stat st{};
    ASSERT_EQ(::stat(at.c_str(), &st), 0) << k.name;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << k.name << ": left as it was";
    std::filesystem::remove(at);
    auto store = open();
    ASSERT_TRUE(store) << k.name;
    store.reset();
    removeStoreFiles(file());
  }
}

// The store, its log files and the folders made for it are the user's alone whatever the
// umask; a store an older version left readable by others is made the user's alone.
TEST_F(ObjectStoreTest, StoreFilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  const auto modeOf = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    const mode_t saved = ::umask(mask);
    const auto top = dir.path() / fmt::format("umask{:o}", mask);
    const auto place = top / "Documents" / "test.sqlite";
    {
      auto store = ObjectStore::open(testModel(), place, scheduler);
      ASSERT_TRUE(store) << mask;
      store->performAndWait([](StoreContext& c) {
        c.insert("Owner", {{"name", Value("n")}});
        ASSERT_TRUE(c.save());
      });
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(modeOf(place.string() + suffix), 0600) << "umask " << mask << " file" << suffix;
      }
      EXPECT_EQ(modeOf(top), 0700) << mask;
      EXPECT_EQ(modeOf(top / "Documents"), 0700) << mask;
    }
    // As an older version left it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (std::filesystem::exists(place.string() + suffix)) ::chmod((place.string() + suffix).c_str(), 0644);
    }
    writeFile(place.string() + "-wal", "");
    ::chmod((place.string() + "-wal").c_str(), 0644);
    {
      auto store = ObjectStore::open(testModel(), place, scheduler);
      ASSERT_TRUE(store) << mask;
      EXPECT_EQ(store->outcome(), OpenOutcome::Opened);
      store->performAndWait([](StoreContext& c) {
        c.insert("Owner", {{"name", Value("m")}});
        ASSERT_TRUE(c.save());
      });
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(modeOf(place.string() + suffix), 0600) << "reopened, umask " << mask << " file" << suffix;
      }
    }
    ::umask(saved);
  }
}

// Every path to one file meets one owner: through a link to the file, through a link to its
// folder, through a link that pointed nowhere until the first store made the file, and
// through a hard link (another name of the same file, in another folder).
TEST_F(ObjectStoreTest, EveryPathToOneFileMeetsOneOwner) {
  const auto realDir = dir.path() / "real";
  std::filesystem::create_directories(realDir);
  const auto real = realDir / "test.sqlite";
  std::filesystem::create_symlink(real, dir.path() / "link.sqlite");
  std::filesystem::create_directory_symlink("real", dir.path() / "folder-link");
  std::filesystem::create_symlink("real/fresh.sqlite", dir.path() / "dangling.sqlite");
  // A hard link: the same file under another name in another folder.
  const auto other = dir.path() / "other";
  std::filesystem::create_directories(other);
  ObjectStore::open(testModel(), realDir / "linked.sqlite", scheduler);
  std::filesystem::create_hard_link(realDir / "linked.sqlite", other / "hard.sqlite");
  struct Case {
    const char* name;
    std::filesystem::path first, second;
  } cases[] = {
      {"a link to the file", real, dir.path() / "link.sqlite"},
      {"the file, owned through a link", dir.path() / "link.sqlite", real},
      {"a link to the folder", real, dir.path() / "folder-link" / "test.sqlite"},
      {"a link to a file not made yet", dir.path() / "dangling.sqlite", realDir / "fresh.sqlite"},
      {"a hard link to the file", realDir / "linked.sqlite", other / "hard.sqlite"},
      {"the file, owned through a hard link", other / "hard.sqlite", realDir / "linked.sqlite"},
  };
  for (const auto& k : cases) {
    auto first = ObjectStore::open(testModel(), k.first, scheduler);
    ASSERT_TRUE(first) << k.name;
    first->performAndWait([](StoreContext& c) {
      ASSERT_TRUE(c.insert("Owner", {{"name", Value("first")}}));
      ASSERT_TRUE(c.save());
    });
    Error error;
    EXPECT_FALSE(ObjectStore::open(testModel(), k.second, scheduler, &error)) << k.name;
    EXPECT_NE(error.localizedDescription.find("in use"), std::string::npos)
        << k.name << ": " << error.localizedDescription;
    first.reset();
    auto second = ObjectStore::open(testModel(), k.second, scheduler);
    ASSERT_TRUE(second) << k.name;
    EXPECT_EQ(second->outcome(), OpenOutcome::Opened) << k.name;
    second->performAndWait([&](StoreContext& c) { EXPECT_GE(c.count("Owner", {}), 1) << k.name; });
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.sqlite"));
}

// A store's place that links to a file that is not a store: the link is replaced by a new
// store, and the file it pointed to keeps every byte (another program's database stays in
// its rollback journal mode, header bytes 18 and 19 at 1), as do its journal and its folder.
TEST_F(ObjectStoreTest, ALinkToAFileThatIsNoStoreIsReplacedAndItsTargetKeepsEveryByte) {
  const auto otherDir = dir.path() / "other";
  std::filesystem::create_directories(otherDir);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"another program's database",
       [](const std::filesystem::path& p) {
         SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO accounts VALUES (1, 'kept')");
       }},
      {"garbage", [](const std::filesystem::path& p) { writeFile(p, std::string(4096, 'x')); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    const auto target = otherDir / ("file" + std::to_string(n++));
    k.make(target);
    const std::string before = readFile(target);
    std::filesystem::remove(file());
    std::filesystem::create_symlink(target, file());
    {
      auto store = open();
      ASSERT_TRUE(store) << k.name;
      EXPECT_EQ(store->outcome(), OpenOutcome::Recreated) << k.name;
      store->performAndWait([&](StoreContext& c) {
        EXPECT_TRUE(c.insert("Owner", {{"name", Value("new")}})) << k.name;
        EXPECT_TRUE(c.save()) << k.name;
      });
    }
    EXPECT_FALSE(std::filesystem::is_symlink(file())) << k.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(file())) << k.name;
    EXPECT_EQ(readFile(target), before) << k.name;
    if (before.rfind("SQLite format 3", 0) == 0) {
      EXPECT_EQ(before[18], 1);
      EXPECT_EQ(before[19], 1);
    }
  }
  // No journal or log was made beside them (the owner's lock file, taken before the file
  // was judged, is all the store leaves there).
  for (const auto& entry : std::filesystem::directory_iterator(otherDir)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos &&
                name.find("-journal") == std::string::npos)
        << name;
  }
}

// --- row identities ---------------------------------------------------------------------

TEST_F(ObjectStoreTest, ARowIDIsNeverHandedOutTwice) {
  // Each way leaves the row `gone` named by no row; the next insert must not take its id.
  std::int64_t gone = 0;
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<ObjectStore>&)> loseTheRow;
  } cases[] = {
      {"a save dropped it, as it lacked a required attribute",
       [&](std::shared_ptr<ObjectStore>& store) {
         store->performAndWait([&](StoreContext& c) {
           ASSERT_TRUE(c.setValue(*c.objectID("Owner", gone), "name", Value()));
           EXPECT_FALSE(c.save());
         });
       }},
      {"it was the newest row and was deleted",
       [](std::shared_ptr<ObjectStore>& store) {
         store->performAndWait([](StoreContext& c) {
           ASSERT_TRUE(c.save());
           auto rows = c.fetch({.entity = "Owner", .predicate = Predicate::eq("name", "gone")});
           ASSERT_TRUE(c.remove(rows->at(0).id));
           ASSERT_TRUE(c.save());
         });
       }},
      {"it was deleted and the store reopened",
       [&](std::shared_ptr<ObjectStore>& store) {
         store->performAndWait([](StoreContext& c) {
           ASSERT_TRUE(c.save());
           auto rows = c.fetch({.entity = "Owner", .predicate = Predicate::eq("name", "gone")});
           ASSERT_TRUE(c.remove(rows->at(0).id));
           ASSERT_TRUE(c.save());
         });
         store.reset();
         store = open();
       }},
  };
  for (const auto& k : cases) {
    removeStoreFiles(file());
    auto store = open();
    ASSERT_TRUE(store) << k.name;
    store->performAndWait([&](StoreContext& c) {
      ASSERT_TRUE(c.insert("Owner", {{"name", Value("kept")}}));
      ASSERT_TRUE(c.save());
      gone = c.insert("Owner", {{"name", Value("gone")}})->pk;
    });
    k.loseTheRow(store);
    ASSERT_TRUE(store) << k.name;
    store->performAndWait([&](StoreContext& c) {
      auto next = c.insert("Owner", {{"name", Value("next")}});
      ASSERT_TRUE(next) << k.name;
      EXPECT_GT(next->pk, gone) << k.name;
      EXPECT_FALSE(c.exists(*c.objectID("Owner", gone))) << k.name;
      EXPECT_FALSE(c.values(*c.objectID("Owner", gone))) << k.name;
      ASSERT_TRUE(c.save()) << k.name;
    });
    store.reset();
    SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT group_concat(name) FROM Owner WHERE id = ?");
    st.bind(1, static_cast<int64_t>(gone));
    ASSERT_TRUE(st.executeStep());
    EXPECT_TRUE(st.getColumn(0).isNull()) << k.name << ": row " << gone << " holds " << st.getColumn(0).getString();
  }
}

TEST_F(ObjectStoreTest, AFileWithoutKeptRowIDsOpensAndGoesOnAboveItsRows) {
  // A file as stores made them before they kept the ids they handed out.
  {
    auto store = open();
    store->performAndWait([](StoreContext& c) {
      for (const char* n : {"a", "b", "c"}) c.insert("Owner", {{"name", Value(n)}});
      ASSERT_TRUE(c.save());
    });
  }
  {
    SQLite::Database db(file().string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM store_metadata WHERE key NOT IN ('model', 'model_hash')");
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->outcome(), OpenOutcome::Opened);
  store->performAndWait([](StoreContext& c) {
    auto row = c.insert("Owner", {{"name", Value("d")}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->pk, 4);
    EXPECT_TRUE(c.save());
  });
}

TEST(StoreModelTest, DescriptionReadsBackAndUnsoundModelsAreNamed) {
  const Model m = testModel();
  auto back = modelFromDescription(m.description());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash(), m.hash());
  EXPECT_FALSE(modelFromDescription("table X\n"));

  Model noInverse({Entity{"A", {}, {{"b", "B", false, DeleteRule::Nullify, "as"}}}, Entity{"B", {}, {}}});
  EXPECT_NE(noInverse.validate(), "");
  Model idAttr({Entity{"A", {{"id", AttributeType::Int64}}, {}}});
  EXPECT_NE(idAttr.validate(), "");
  Error error;
  EXPECT_FALSE(ObjectStore::open(idAttr, "/nonexistent/x.sqlite", nullptr, &error));
  EXPECT_NE(error.localizedDescription.find("unsound model"), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform::store
