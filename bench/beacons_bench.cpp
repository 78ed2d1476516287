// Speed of the beacon layer's record machinery. Run: build/default/bench/beacons_bench
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <string>

#include "beacons/foundation/KSJSONRecord.h"
#include "platform/core/Json.h"
#include "testing/TempDir.h"

namespace {

using velmora::kestrine::KSJSONModelClass;
using velmora::kestrine::KSJSONRecord;
using velmora::platform::Value;

// A record shaped like a beacon's platform record: 25 properties of the usual kinds.
class PageRecord : public KSJSONRecord<PageRecord> {
 public:
  // Builds the description once in a function-local static and hands the same instance to every
  // caller. It declares 25 properties: 12 texts, 6 numbers, 3 dates, and the flag, mask, accuracy
  // and extra scalars. This matches the 25 keys that BM_ImportPageOf100 checks for.
  static const KSJSONModelClass& jsonClass() {
    static const KSJSONModelClass cls = KSJSONModelClass::define<PageRecord>("PageRecord", [](auto& c) {
      // The page sends t0's value under the key "id", so page() never writes a "t0" key.
      c.keyMapper({{"id", "t0"}});
      c.allOptional();
      // Each lambda captures i by value, so every getter and setter pair reaches its own slot. The
      // loop bounds must stay in step with the array sizes declared below.
      for (int i = 0; i < 12; ++i) {
        c.text("t" + std::to_string(i), [i](const PageRecord& r) { return r.texts_[i]; },
               [i](PageRecord& r, std::optional<std::string> v) { r.texts_[i] = std::move(v); });
      }
      for (int i = 0; i < 6; ++i) {
        c.number("n" + std::to_string(i), [i](const PageRecord& r) { return r.numbers_[i]; },
                 [i](PageRecord& r, Value v) { r.numbers_[i] = std::move(v); });
      }
      for (int i = 0; i < 3; ++i) {
        c.date("d" + std::to_string(i), [i](const PageRecord& r) { return r.dates_[i]; },
               [i](PageRecord& r, std::optional<velmora::platform::Date> v) { r.dates_[i] = v; });
      }
      c.scalar("flag", [](const PageRecord& r) { return r.flag_; }, [](PageRecord& r, bool v) { r.flag_ = v; });
      c.scalar("mask", [](const PageRecord& r) { return r.mask_; }, [](PageRecord& r, std::uint32_t v) { r.mask_ = v; });
      c.scalar("accuracy", [](const PageRecord& r) { return r.accuracy_; }, [](PageRecord& r, double v) { r.accuracy_ = v; });
      c.any("extra", [](const PageRecord& r) { return r.extra_; }, [](PageRecord& r, Value v) { r.extra_ = std::move(v); });
    });
    return cls;
  }

 private:
  // Fixed slots indexed by the loops in jsonClass; a larger loop bound would index past the end.
  std::optional<std::string> texts_[12];
  Value numbers_[6];
  std::optional<velmora::platform::Date> dates_[3];
  bool flag_ = false;
  std::uint32_t mask_ = 0;
  double accuracy_ = -1.0;
  Value extra_;
};

// Each of the 100 dictionaries has 25 keys: "id" (standing for t0), t1 to t11, n0 to n5, d0 to d2,
// flag, mask, accuracy and extra.
Value page() {
  velmora::platform::Array records;
  for (int r = 0; r < 100; ++r) {
    velmora::platform::Dict d;
    d["id"] = Value("beacon-" + std::to_string(r));
    for (int i = 1; i < 12; ++i) d["t" + std::to_string(i)] = Value("text value " + std::to_string(i));
    // Odd i gives a double and even i an integer. For r = 3, n1 is 4.5 and n2 is 302.
    for (int i = 0; i < 6; ++i) d["n" + std::to_string(i)] = i % 2 ? Value(r * 1.5) : Value(r * 100 + i);
    for (int i = 0; i < 3; ++i) d["d" + std::to_string(i)] = Value("2014-05-06T10:20:30+01:00");
    d["flag"] = Value(r % 2 == 0);
    d["mask"] = Value(0x8000 + r);
    d["accuracy"] = Value(0.25 * r);
    d["extra"] = Value::makeDict({{"k", "v"}});
    records.emplace_back(std::move(d));
  }
  return Value(std::move(records));
}

// A cloud page of 100 records imported from its dictionaries. Its floor is
// BM_ImportPageOf100RawSQLiteFloor: the import's rate as a share of the floor's is the
// floor's time over the import's.
void BM_ImportPageOf100(benchmark::State& state) {
  // The input is built before the loop, so only the import is timed.
  const Value input = page();
  for (auto _ : state) {
    auto records = PageRecord::arrayOfModelsFromDictionaries(input);
    benchmark::DoNotOptimize(records);
    // This checks that the import succeeded and that all 100 records came through.
    if (!records || records->size() != 100) state.SkipWithError("the page did not import");
  }
  // Every property came through: the records give back the page's values (dates as instants).
  const auto out = PageRecord::arrayOfDictionariesFromModels(*PageRecord::arrayOfModelsFromDictionaries(input));
  for (const Value& d : *out) {
    const auto& dict = *d.dict();
    // A record fails when it does not give back exactly 25 keys, d2 is not text, or extra is not
    // the original dictionary. The break reports the error only once.
    if (dict.size() != 25 || !dict.at("d2").string() || dict.at("extra") != Value::makeDict({{"k", "v"}})) {
      state.SkipWithError("a record lost a property");
      break;
    }
  }
  // Items are records, so the reported rate is per record, not per page.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ImportPageOf100);

// The floor of the import: the same 100 rows of 25 values written by prepared inserts into a
// SQLite file of the SDK store's connection settings (WAL, synchronous NORMAL), one
// transaction per page; the values bound as the page holds them (dates as their text, the
// "extra" dictionary as its JSON text).
void BM_ImportPageOf100RawSQLiteFloor(benchmark::State& state) {
  const Value input = page();
  velmora::testing::TempDir dir;
  SQLite::Database db((dir.path() / "page.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = NORMAL");
  std::string columns, marks;
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("t" + std::to_string(i));
  for (int i = 0; i < 6; ++i) keys.push_back("n" + std::to_string(i));
  for (int i = 0; i < 3; ++i) keys.push_back("d" + std::to_string(i));
  for (const char* k : {"flag", "mask", "accuracy", "extra"}) keys.emplace_back(k);
  // Column and placeholder order follows keys, and binding uses that same order. Bind index c + 1
  // is 1-based, as SQLite requires.
  for (const auto& k : keys) {
    columns += (columns.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "?" : ", ?";
  }
  db.exec("CREATE TABLE PageRow (pk INTEGER PRIMARY KEY, " + columns + ")");
  SQLite::Statement insert(db, "INSERT INTO PageRow (" + columns + ") VALUES (" + marks + ")");
  // The page's values in column order ("id" is t0's key on the wire).
  std::vector<std::vector<const Value*>> rows;
  // The dictionary is written to JSON once here, so the timed loop binds prepared text instead of
  // serializing.
  const std::string extra = *velmora::platform::json::write(Value::makeDict({{"k", "v"}}));
  for (const Value& record : *input.array()) {
    const auto& dict = *record.dict();
    std::vector<const Value*> row;
    // Rows hold pointers into input, which lives for the whole function. Each lookup swaps t0 for
    // its wire key "id".
    for (const auto& k : keys) row.push_back(&dict.at(k == "t0" ? "id" : k));
    rows.push_back(std::move(row));
  }
  for (auto _ : state) {
    // All 100 inserts share one transaction, so each iteration pays for one commit.
    db.exec("BEGIN IMMEDIATE");
    for (const auto& row : rows) {
      for (int c = 0; c < static_cast<int>(row.size()); ++c) {
        const Value& v = *row[static_cast<std::size_t>(c)];
        // Texts and the dates' text come first, then the dictionary, bool as 0 or 1, and double.
        // Anything else is bound as an integer; n2 for r = 3 binds 302.
        if (const auto* text = v.string()) {
          insert.bind(c + 1, *text);
        } else if (v.kind() == Value::Kind::Dict) {
          insert.bind(c + 1, extra);
        } else if (v.kind() == Value::Kind::Bool) {
          insert.bind(c + 1, *v.toBool() ? 1 : 0);
        } else if (v.kind() == Value::Kind::Double) {
          insert.bind(c + 1, *v.toDouble());
        } else {
          insert.bind(c + 1, static_cast<int64_t>(*v.toInt64()));
        }
      }
      insert.exec();
      // Reset lets the same prepared statement run again with the next row's bindings.
      insert.reset();
    }
    db.exec("COMMIT");
  }
  // The table is never cleared, so it must hold exactly 100 rows per iteration run.
  if (db.execAndGet("SELECT count(*) FROM PageRow").getInt64() != static_cast<int64_t>(state.iterations()) * 100) {
    state.SkipWithError("rows went missing");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ImportPageOf100RawSQLiteFloor);

void BM_ExportPageOf100(benchmark::State& state) {
  // The records are imported once outside the loop, so only the export is timed.
  auto records = *PageRecord::arrayOfModelsFromDictionaries(page());
  for (auto _ : state) {
    auto out = PageRecord::arrayOfDictionariesFromModels(records);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ExportPageOf100);

void BM_ImportAndExportPageOf100AsText(benchmark::State& state) {
  // The page is serialized to JSON text once. The byte span views that string, which must outlive
  // the loop.
  const std::string text = *velmora::platform::json::write(page());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    // Each iteration parses the bytes into records and writes them back out as JSON text, timing
    // both directions together.
    auto records = PageRecord::arrayOfModelsFromData(bytes);
    auto out = velmora::platform::json::write(Value(*PageRecord::arrayOfDictionariesFromModels(*records)));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ImportAndExportPageOf100AsText);

}  // namespace

// Supplies main, which runs the four benchmarks registered above.
BENCHMARK_MAIN();
