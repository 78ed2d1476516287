// Round trip of the simulated radio's trace text: events built from the input are written
// one a line in the documented form (as the car-park drive writes its traces) and parsed
// back; every event must come back with the same time, peripheral, signal and payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FuzzValue.h"
#include "platform/sim/SimTrace.h"

using namespace velmora::platform;
using velmora::platform::bluetooth::BluetoothUUID;
using velmora::platform::sim::SimTrace;
using velmora::platform::sim::TraceEvent;

namespace {

// Each byte becomes two uppercase hex digits with no separator, so {0x0A, 0xFF} gives "0AFF". An
// empty Bytes gives an empty string, which is what a svc= token carries for empty service data.
std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02X}", c);
  return out;
}

// Takes up to n bytes from the reader's position, or fewer when the input runs out. The inner min
// keeps the remaining count at zero even if at has passed size. For example, size 10, at 8 and n
// 16 give 2 bytes and leave at 10. Callers that need a fixed width pad the result themselves.
Bytes bytesOf(velmora::fuzz::ByteReader& r, std::size_t n) {
  n = std::min(n, r.size - std::min(r.at, r.size));
  Bytes out(r.data + r.at, r.data + r.at + n);
  r.at += n;
  return out;
}

// One byte mod 3 picks a 2-, 4- or 16-byte UUID. The bytes taken are zero-padded to that width
// when the input is short, so fromBytes always gets one of the three lengths.
BluetoothUUID serviceUuid(velmora::fuzz::ByteReader& r) {
  const std::uint8_t kind = r.byte() % 3;
  Bytes b = bytesOf(r, kind == 0 ? 2 : kind == 1 ? 4 : 16);
  b.resize(kind == 0 ? 2 : kind == 1 ? 4 : 16, 0);
  return *BluetoothUUID::fromBytes(b);
}

}  // namespace

// Builds up to 64 events, writing each as one line of trace text beside the event it should parse
// to. It then parses the text whole and compares event by event; a refusal or any difference
// aborts with the text on stderr.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::ByteReader r{data, size};
  std::vector<TraceEvent> written;
  std::string text;
  // The clock shared by all lines. It only grows, so each line's time is at least the previous
  // one's.
  std::int64_t at = 0;
  // Each word a power line may carry, paired with the state the parsed event must hold.
  static constexpr std::pair<const char*, bluetooth::CentralState> kPower[] = {
      {"on", bluetooth::CentralState::PoweredOn},
      {"off", bluetooth::CentralState::PoweredOff},
      {"unauthorized", bluetooth::CentralState::Unauthorized},
      {"unsupported", bluetooth::CentralState::Unsupported},
      {"resetting", bluetooth::CentralState::Resetting}};
  while (!r.empty() && written.size() < 64) {
    const std::uint8_t head = r.byte();
    at += static_cast<std::int64_t>(r.bits(head & 0x80 ? 5 : 2));  // never earlier than the line before
    // Seconds, a dot, then six-digit microseconds: at 1'234'567 writes "1.234567", and at 5 writes
    // "0.000005".
    const std::string time = fmt::format("{}.{:06}", at / 1'000'000, at % 1'000'000);
    TraceEvent e;
    e.atMicros = at;
    // The three low bits all set (one head in eight) make a power line, which carries no
    // peripheral or advertisement fields.
    if (head % 8 == 7) {
      const auto& [word, state] = kPower[r.byte() % std::size(kPower)];
      e.kind = TraceEvent::Kind::Power;
      e.power = state;
      text += fmt::format("{} power {}\n", time, word);
      written.push_back(e);
      continue;
    }
    e.kind = TraceEvent::Kind::Advertisement;
    std::string token;
    // Bit 3 writes the peripheral as a UUID string. Otherwise a short token is written and its
    // identifier comes from identifierForToken, which the parser is expected to derive the same
    // way.
    if (head & 0x08) {
      Bytes b = bytesOf(r, 16);
      b.resize(16, 0);
      Uuid::Bytes raw{};
      std::copy(b.begin(), b.end(), raw.begin());
      e.peripheral = Uuid(raw);
      token = e.peripheral.string();
    } else {
      // A Bluetooth address or a nickname: any token without blanks that is not a comment.
      static constexpr char kChars[] = "ABCDEF0123456789:_-abcxyz.";
      // The token is 1 to 17 characters long. The sizeof minus one leaves the array's terminating
      // NUL out of the choices.
      const std::size_t n = 1 + r.byte() % 17;
      for (std::size_t i = 0; i < n; ++i) token += kChars[r.byte() % (sizeof kChars - 1)];
      e.peripheral = SimTrace::identifierForToken(token);
    }
    // The byte is taken as signed, so rssi covers -128 to 127 and is written in decimal.
    e.rssi = static_cast<std::int8_t>(r.byte());
    std::string line = fmt::format("{} adv {} {}", time, token, e.rssi);
    auto& ad = e.advertisement;
    // Every written advertisement is connectable, and the comparison below requires the parsed
    // event to carry the same flag.
    ad.connectable = true;
    if (head & 0x10) {
      // Asks for 2 to 41 bytes and pads a short result back up to 2.
      Bytes mfr = bytesOf(r, 2 + r.byte() % 40);
      mfr.resize(std::max<std::size_t>(mfr.size(), 2), 0);
      ad.manufacturerData = mfr;
      line += " mfr=" + hex(mfr);
    }
    // Bits 5 and 6 give 0 to 3 service-data attempts.
    const std::size_t services = (head >> 5) & 0x3;
    for (std::size_t i = 0; i < services; ++i) {
      const BluetoothUUID uuid = serviceUuid(r);
      // A UUID already present is skipped before its payload is read, so the line and the event
      // list the same services.
      if (ad.serviceDataFor(uuid)) continue;  // each service once
      const Bytes bytes = bytesOf(r, r.byte() % 32);
      ad.serviceData.emplace_back(uuid, bytes);
      line += fmt::format(" svc={}:{}", uuid.string(), hex(bytes));
    }
    // Bit 0 adds 1 to 4 service UUIDs as one comma-separated uuids= token. Repeats are allowed
    // here, unlike service data.
    if (head & 0x01) {
      const std::size_t n = 1 + r.byte() % 4;
      std::string list;
      for (std::size_t i = 0; i < n; ++i) {
        ad.serviceUUIDs.push_back(serviceUuid(r));
        list += (i ? "," : "") + ad.serviceUUIDs.back().string();
      }
      line += " uuids=" + list;
    }
    // Bit 1 adds a tx power, one input byte read as signed.
    if (head & 0x02) {
      ad.txPowerLevel = static_cast<std::int8_t>(r.byte());
      line += fmt::format(" tx={}", *ad.txPowerLevel);
    }
    // Bit 2 adds a name. A name is also forced when there is no manufacturer data, service data or
    // UUID list, so a line with only tx power, or nothing at all, still gets one.
    if ((head & 0x04) || (!ad.manufacturerData && ad.serviceData.empty() && ad.serviceUUIDs.empty())) {
      // Any text on one line, without trailing blanks.
      std::string name = velmora::fuzz::validText(r.text());
      // Control characters and DEL become '_', so the name cannot break its line. An empty result
      // becomes "beacon", so name= is never left bare.
      for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
      }
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.empty()) name = "beacon";
      ad.localName = name;
      line += " name=" + name;
    }
    text += line + "\n";
    written.push_back(e);
  }

  sim::TraceError error;
  auto trace = SimTrace::parse(text, &error);
  if (!trace) {
    std::fprintf(stderr, "a written trace was refused: %s\n%s", error.describe().c_str(), text.c_str());
    std::abort();
  }
  // The parser must give exactly one event per written line, matched below by position.
  if (trace->events().size() != written.size()) std::abort();
  for (std::size_t i = 0; i < written.size(); ++i) {
    const TraceEvent& w = written[i];
    const TraceEvent& p = trace->events()[i];
    // Power events compare only their state. Advertisements compare peripheral, signal and every
    // advertisement field, with service data and UUIDs compared in order.
    const bool same = w.kind == p.kind && w.atMicros == p.atMicros &&
                      (w.kind == TraceEvent::Kind::Power
                           ? w.power == p.power
                           : w.peripheral == p.peripheral && w.rssi == p.rssi &&
                                 w.advertisement.manufacturerData == p.advertisement.manufacturerData &&
                                 w.advertisement.serviceData == p.advertisement.serviceData &&
                                 w.advertisement.serviceUUIDs == p.advertisement.serviceUUIDs &&
                                 w.advertisement.txPowerLevel == p.advertisement.txPowerLevel &&
                                 w.advertisement.localName == p.advertisement.localName &&
                                 w.advertisement.connectable == p.advertisement.connectable);
    if (!same) {
      std::fprintf(stderr, "event %zu changed in a round trip\n%s", i, text.c_str());
      std::abort();
    }
  }
  return 0;
}
