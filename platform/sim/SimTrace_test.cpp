/*
 * Checks SimTrace::parse and SimTraceReader against the text trace format: exact values from every
 * kind of field, stable token identifiers, and an error naming line and field for each broken
 * rule. A reader over the same text must give the same events, or the same error text, as parse.
 * It also checks the reader's time shift, its refusal of an over-long line from a pipe or an
 * endless device without waiting for more input, and the reason given when a file cannot be
 * opened.
 */
#include "platform/sim/SimTrace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace velmora::platform::sim {
namespace {

using bluetooth::BluetoothUUID;
using bluetooth::CentralState;

TEST(SimTraceTest, ReadsEveryFieldExactly) {
  const char* text =
      "# a comment line\n"
      "\n"
      "0.000 adv AA:BB:CC:DD:EE:01 -61 mfr=4C000215E2C56DB5DFFB48D2B060D0F5A71096E00001000AC5\n"
      "0.100 adv AA:BB:CC:DD:EE:02 -74 svc=FEAA:00EEEDD1EBEAC04E5DEFA0170BDB87539B670000   # trailing\n"
      "1.000001 adv 6B1D3C52-8A0E-4F77-9C21-5DB413E860A9 127 uuids=FEC4,0000FEAA-0000-1000-8000-00805F9B34FB "
      "svc=fec4:01 tx=-12 name=Gate 3 # not a comment  \r\n"
      "2 power off\n"
      "2 power on\n"
      "86400.5 power unauthorized";
  TraceError error;
  auto trace = SimTrace::parse(text, &error);
  ASSERT_TRUE(trace) << error.describe();
  const auto& e = trace->events();
  // Six events: three advertisements and three power changes; the comment and blank lines give
  // none.
  ASSERT_EQ(e.size(), 6u);

  EXPECT_EQ(e[0].atMicros, 0);
  EXPECT_EQ(e[0].line, 3);
  EXPECT_EQ(e[0].rssi, -61);
  EXPECT_EQ(e[0].peripheral, SimTrace::identifierForToken("AA:BB:CC:DD:EE:01"));
  ASSERT_TRUE(e[0].advertisement.manufacturerData);
  // 50 hex digits give 25 bytes, kept in the order written.
  EXPECT_EQ(e[0].advertisement.manufacturerData->size(), 25u);
  EXPECT_EQ((*e[0].advertisement.manufacturerData)[0], 0x4C);  // company bytes first, as sent

  // "0.100" is read exactly as 100000 microseconds.
  EXPECT_EQ(e[1].atMicros, 100000);
  ASSERT_EQ(e[1].advertisement.serviceData.size(), 1u);
  EXPECT_EQ(e[1].advertisement.serviceData[0].first, *BluetoothUUID::parse("FEAA"));
  // The 40 hex digits after "FEAA:" give 20 bytes.
  EXPECT_EQ(e[1].advertisement.serviceData[0].second.size(), 20u);

  // "1.000001" gives 1000001: the sixth decimal is kept, not rounded.
  EXPECT_EQ(e[2].atMicros, 1000001);
  EXPECT_EQ(e[2].peripheral.string(), "6B1D3C52-8A0E-4F77-9C21-5DB413E860A9");
  EXPECT_EQ(e[2].rssi, 127);
  // The 128-bit form written in uuids= compares equal to the 16-bit "FEAA" parsed on its own.
  EXPECT_EQ(e[2].advertisement.serviceUUIDs,
            (std::vector<BluetoothUUID>{*BluetoothUUID::parse("FEC4"), *BluetoothUUID::parse("FEAA")}));
  EXPECT_EQ(e[2].advertisement.txPowerLevel, -12);
  EXPECT_EQ(e[2].advertisement.localName, "Gate 3 # not a comment");

  // Both power lines are at time 2: an equal time does not count as going back.
  EXPECT_EQ(e[3].kind, TraceEvent::Kind::Power);
  EXPECT_EQ(e[3].power, CentralState::PoweredOff);
  EXPECT_EQ(e[4].power, CentralState::PoweredOn);
  // 86400 × 1000000 + 500000 = 86400500000 microseconds.
  EXPECT_EQ(e[5].atMicros, 86400500000);
  EXPECT_EQ(e[5].power, CentralState::Unauthorized);
}

TEST(SimTraceTest, TokensMapToStableDistinctIdentifiers) {
  const auto a = SimTrace::identifierForToken("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(a, SimTrace::identifierForToken("AA:BB:CC:DD:EE:01"));
  EXPECT_NE(a, SimTrace::identifierForToken("AA:BB:CC:DD:EE:02"));
  // The high four bits of byte 6 hold a UUID's version, and 5 is the SHA-1 name-based version.
  EXPECT_EQ(a.bytes()[6] >> 4, 5);  // a name-based UUID
}

TEST(SimTraceTest, ABadLineRejectsTheTraceNamingLineAndField) {
  struct Case {
    const char* what;
    const char* badLine;
    const char* field;
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {"odd hex", "1.0 adv p1 -60 mfr=4C000", "mfr", "odd number of hex digits"},
      {"non-hex", "1.0 adv p1 -60 mfr=4C0G", "mfr", "not a hex digit"},
      {"company bytes missing", "1.0 adv p1 -60 mfr=4C", "mfr", "company"},
      {"rssi 300", "1.0 adv p1 300 name=x", "rssi", "out of range"},
      {"rssi not a number", "1.0 adv p1 -6x0 name=x", "rssi", "not a whole number"},
      {"rssi missing", "1.0 adv p1", "rssi", "missing"},
      {"time going back", "0.5 adv p1 -60 name=x", "time", "goes back"},
      {"seven decimals", "1.0000001 adv p1 -60 name=x", "time", "six decimals"},
      {"negative time", "-1 adv p1 -60 name=x", "time", "not a time"},
      {"exponent", "1e3 adv p1 -60 name=x", "time", "not a time"},
      {"bare dot", "1. adv p1 -60 name=x", "time", "not a time"},
      {"no payload", "1.0 adv p1 -60", "payload", "needs mfr, svc, uuids or name"},
      {"tx alone is no payload", "1.0 adv p1 -60 tx=-4", "payload", "needs"},
      {"bad service uuid", "1.0 adv p1 -60 svc=FEA:00", "svc", "not a 16-, 32- or 128-bit UUID"},
      {"service data without colon", "1.0 adv p1 -60 svc=FEAA", "svc", "UUID:HEX"},
      {"service twice", "1.0 adv p1 -60 svc=FEAA:00 svc=0000FEAA-0000-1000-8000-00805F9B34FB:01", "svc", "twice"},
      {"bad uuid list", "1.0 adv p1 -60 uuids=FEC4,", "uuids", "not a 16-"},
      {"tx out of range", "1.0 adv p1 -60 tx=-200 name=x", "tx", "out of range"},
      {"unknown field", "1.0 adv p1 -60 foo=1", "foo", "unknown field"},
      {"field without value", "1.0 adv p1 -60 mfr", "mfr", "key=value"},
      {"unknown event", "1.0 scan p1", "event", "not adv or power"},
      {"power word", "1.0 power dim", "power", "not on, off"},
      {"power extra", "1.0 power on now", "power", "unexpected"},
      {"event missing", "1.0", "event", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("# header\n1.0 adv p0 -50 name=ok\n") + c.badLine + "\n2.0 power off\n";
    TraceError error;
    EXPECT_FALSE(SimTrace::parse(text, &error));
    EXPECT_EQ(error.line, 3);
    EXPECT_EQ(error.field, c.field);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    EXPECT_EQ(error.describe().rfind("line 3, ", 0), 0u) << error.describe();
  }
}

// What a reader gives, event by event, with its error: it must be what parse gives for the
// same text, whatever the line endings, lengths and faults.
struct ReadBack {
  std::vector<TraceEvent> events;
  std::optional<TraceError> error;
};

// Drains a reader until next() gives nullopt. A further next() must give nothing too, since a
// reader stops for good at its end or at its first error.
ReadBack readAll(const std::string& text, std::int64_t shift = 0) {
  SimTraceReader reader(std::make_unique<std::istringstream>(text));
  reader.setShiftMicros(shift);
  ReadBack r;
  while (auto e = reader.next()) r.events.push_back(std::move(*e));
  r.error = reader.error();
  EXPECT_FALSE(reader.next());  // nothing more once ended
  return r;
}

// Compares only the fields listed; service data, service UUIDs and tx power are not compared.
void expectSameEvents(const std::vector<TraceEvent>& a, const std::vector<TraceEvent>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].atMicros, b[i].atMicros) << i;
    EXPECT_EQ(a[i].line, b[i].line) << i;
    EXPECT_EQ(a[i].kind, b[i].kind) << i;
    EXPECT_EQ(a[i].peripheral, b[i].peripheral) << i;
    EXPECT_EQ(a[i].rssi, b[i].rssi) << i;
    EXPECT_EQ(a[i].advertisement.localName, b[i].advertisement.localName) << i;
    EXPECT_EQ(a[i].advertisement.manufacturerData, b[i].advertisement.manufacturerData) << i;
    EXPECT_EQ(a[i].power, b[i].power) << i;
  }
}

TEST(SimTraceReaderTest, ReadsWhatParseReadsLineByLine) {
  const std::string longName(5000, 'n');        // longer than one read of the line
  const std::string tooLong(kLongestTraceLine, 'x');  // with its fields, over the bound
  struct Case {
    const char* what;
    std::string text;
  };
  // Covers empty input, line endings, a line longer than one read, several events at one instant,
  // and errors before and after good lines.
  const Case cases[] = {
      {"empty", ""},
      {"newline only", "\n"},
      {"no final newline", "0.5 adv p1 -61 name=one\n1 power off"},
      {"final newline", "0.5 adv p1 -61 name=one\n1 power off\n"},
      {"CRLF and comments", "# head\r\n0.5 adv p1 -61 mfr=4C00 # note\r\n\r\n1.0 power on\r\n"},
      {"a line longer than a read", "0.1 adv p1 -60 name=" + longName + "\n0.2 adv p2 -60 name=x\n"},
      {"one instant", "3 adv a -60 name=1\n3 adv b -60 name=2\n3 power off\n"},
      {"a bad line", "0.1 adv p1 -60 name=x\n0.2 adv p1 300 name=x\n0.3 power on\n"},
      {"time going back", "0.5 adv p1 -60 name=x\n0.4 adv p1 -60 name=x\n"},
      {"an over-long line", "0.1 adv p1 -60 name=x\n0.2 adv p1 -60 name=" + tooLong + "\n0.3 power on\n"},
      {"an over-long last line", "0.1 adv p1 -60 name=" + tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TraceError parseError;
    const auto parsed = SimTrace::parse(c.text, &parseError);
    const ReadBack read = readAll(c.text);
    // A reader ends with an error exactly when parse rejects the same text.
    EXPECT_EQ(read.error.has_value(), !parsed);
    if (parsed) {
      expectSameEvents(read.events, parsed->events());
    } else {
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->describe(), parseError.describe());
    }
  }
  TraceError error;
  EXPECT_FALSE(SimTrace::parse("0.1 adv p1 -60 name=" + tooLong, &error));
  // 65536 is kLongestTraceLine (64 × 1024). The error is charged to the "line" field, not to any
  // field of the event.
  EXPECT_EQ(error.describe(), "line 1, line: longer than 65536 bytes");
}

TEST(SimTraceReaderTest, AShiftMovesEveryEventEarlierAndRefusesOneThatWouldComeBeforeTheStart) {
  const std::string text = "100.5 adv p1 -60 name=x\n101 power off\n";
  // A shift of 100 s: 100.5 s becomes 500000 µs and 101 s becomes 1000000 µs; line numbers are
  // unchanged.
  const ReadBack shifted = readAll(text, 100'000'000);
  ASSERT_FALSE(shifted.error);
  ASSERT_EQ(shifted.events.size(), 2u);
  EXPECT_EQ(shifted.events[0].atMicros, 500'000);
  EXPECT_EQ(shifted.events[1].atMicros, 1'000'000);
  EXPECT_EQ(shifted.events[1].line, 2);

  const ReadBack tooFar = readAll(text, 101'000'000);
  ASSERT_TRUE(tooFar.error);
  EXPECT_EQ(tooFar.error->line, 1);
  EXPECT_EQ(tooFar.error->field, "time");
}

// An over-long line is refused as soon as it passes the bound, whatever follows: a pipe whose
// writer goes on without a newline (and keeps the pipe open) and a device that never ends
// get the same answer as a file holding the same bytes.
TEST(SimTraceReaderTest, AnOverLongLineEndsTheReadAtOnceFromAPipeOrADevice) {
  const std::string expected = "line 2, line: longer than 65536 bytes";
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool readerDone = false;
    bool readerDoneWhileOpen = false;
    // The writer sends one good line, then kLongestTraceLine + 4096 bytes with no newline, and
    // keeps the write end open until the reader reports done or 20 s pass. readerDoneWhileOpen
    // being true shows the bound ended the read, not the end of the stream.
    std::thread writer([&] {
      const std::string head = "0.1 power off\n";
      const std::string body(kLongestTraceLine + 4096, 'x');
      const auto writeAll = [&](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
          const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      };
      writeAll(head);
      writeAll(body);
      // The line has not ended and the pipe stays open until the reader has answered (or a
      // generous bound passes, so that a reader that waits for more fails instead of hanging).
      std::unique_lock lock(mutex);
      readerDoneWhileOpen = changed.wait_for(lock, std::chrono::seconds(20), [&] { return readerDone; });
      lock.unlock();
      ::close(fds[1]);
    });
    std::string why;
    // The read end is opened by its /proc/self/fd path, so open() treats it like any trace file.
    auto reader = SimTraceReader::open("/proc/self/fd/" + std::to_string(fds[0]), &why);
    ASSERT_TRUE(reader) << why;
    const auto first = reader->next();
    const auto second = reader->next();
    {
      std::lock_guard lock(mutex);
      // The reader reports done only after both reads, so the writer's close cannot be what ended
      // them.
      readerDone = true;
    }
    changed.notify_all();
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, TraceEvent::Kind::Power);
    EXPECT_FALSE(second);
    ASSERT_TRUE(reader->error());
    EXPECT_EQ(reader->error()->describe(), expected);
    EXPECT_TRUE(readerDoneWhileOpen);
  }
  {
    std::string why;
    auto reader = SimTraceReader::open("/dev/zero", &why);
    ASSERT_TRUE(reader) << why;
    EXPECT_FALSE(reader->next());
    ASSERT_TRUE(reader->error());
    EXPECT_EQ(reader->error()->describe(), "line 1, line: longer than 65536 bytes");
  }
}

TEST(SimTraceReaderTest, AFileThatCannotBeOpenedSaysWhy) {
  std::string why;
  EXPECT_FALSE(SimTraceReader::open("/nonexistent/trace", &why));
  // why carries the system's message for the failed open.
  EXPECT_EQ(why, "No such file or directory");
}

}  // namespace
}  // namespace velmora::platform::sim
