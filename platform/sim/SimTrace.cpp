/*
 * Parses text traces of simulated radio activity into TraceEvents, one event per line. A line is
 * either "time adv peripheral rssi [key=value …] [name=…]" or "time power state". Both
 * SimTrace::parse, which reads a whole string, and SimTraceReader::next, which reads a stream as
 * it comes due, feed each line through takeLine. takeLine bounds line length, parses the line and
 * requires times never to decrease. Peripheral tokens that are not UUIDs become stable name-based
 * UUIDs through identifierForToken, so the same token names the same peripheral in every trace.
 */
#include "platform/sim/SimTrace.h"

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <fmt/format.h>

namespace velmora::platform::sim {
namespace {

using bluetooth::BluetoothUUID;
using bluetooth::CentralState;

// Namespace of the name-based peripheral identifiers made from trace tokens.
constexpr Uuid::Bytes kTokenNamespace = {0x6B, 0x1D, 0x3C, 0x52, 0x8A, 0x0E, 0x4F, 0x77,
                                         0x9C, 0x21, 0x5D, 0xB4, 0x13, 0xE8, 0x60, 0xA9};

// Which field of a line failed and why; an empty field means the line parsed or was blank.
struct Fail {
  std::string field;
  std::string message;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, high digit first: "FFFF0102" gives four bytes. An odd length or a non-hex
// digit fails, with the reason in *why.
std::optional<Bytes> parseHex(std::string_view text, std::string* why) {
  if (text.size() % 2 != 0) {
    *why = fmt::format("odd number of hex digits ({})", text.size());
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      *why = fmt::format("'{}' is not a hex digit", hi < 0 ? text[i] : text[i + 1]);
      return std::nullopt;
    }
    // hi and lo are both 0..15 here, so the byte is at most 255.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Digits with at most six decimals, to microseconds, without going through a double.
std::optional<std::int64_t> parseTime(std::string_view text, std::string* why) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digitsOnly = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Needs digits before any dot and digits after it, so ".5", "1." and "-1" all fail.
  if (whole.empty() || !digitsOnly(whole) || (dot != std::string_view::npos && (frac.empty() || !digitsOnly(frac)))) {
    *why = fmt::format("'{}' is not a time in seconds", text);
    return std::nullopt;
  }
  if (frac.size() > 6) {
    *why = fmt::format("'{}' has more than six decimals", text);
    return std::nullopt;
  }
  // At most twelve whole digits keeps seconds × 1000000 inside int64_t.
  if (whole.size() > 12) {
    *why = fmt::format("'{}' is too large", text);
    return std::nullopt;
  }
  std::int64_t micros = 0;
  for (char c : whole) micros = micros * 10 + (c - '0');
  std::int64_t fraction = 0;
  // The fraction is padded to six digits: "0.5" gives 500000 and "2.000001" gives 2000000 + 1 =
  // 2000001.
  for (std::size_t i = 0; i < 6; ++i) fraction = fraction * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  return micros * 1000000 + fraction;
}

std::optional<int> parseDbm(std::string_view text, std::string* why) {
  int value = 0;
  const char* end = text.data() + text.size();
  // A leading '+' is skipped because from_chars does not accept one.
  auto [ptr, ec] = std::from_chars(text.data() + (!text.empty() && text[0] == '+' ? 1 : 0), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    *why = fmt::format("'{}' is not a whole number of dBm", text);
    return std::nullopt;
  }
  // Limited to -128..127, the range of a signed byte.
  if (ec == std::errc::result_out_of_range || value < -128 || value > 127) {
    *why = fmt::format("{} is out of range -128..127", text);
    return std::nullopt;
  }
  return value;
}

std::optional<BluetoothUUID> parseServiceUuid(std::string_view text, std::string* why) {
  auto uuid = BluetoothUUID::parse(text);
  if (!uuid) *why = fmt::format("'{}' is not a 16-, 32- or 128-bit UUID", text);
  return uuid;
}

// Returns nullopt with *fail untouched for a blank or comment line, and nullopt with *fail set on
// an error; takeLine tells the two apart by fail->field.
std::optional<TraceEvent> parseLine(std::string_view line, Fail* fail) {
  // Fields, with the name taking the rest of the line and '#' starting a comment.
  std::vector<std::string_view> fields;
  std::optional<std::string_view> name;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    // name= takes the rest of the line, blanks and '#' included, so it must come last.
    if (line.substr(i).starts_with("name=")) {
      std::string_view rest = line.substr(i + 5);
      while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
      name = rest;
      break;
    }
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  // Without any fields, a lone name= still counts as a line, and it then fails for a missing time.
  if (fields.empty() && !name) return std::nullopt;  // blank or comment

  auto failWith = [&](std::string field, std::string message) {
    *fail = {std::move(field), std::move(message)};
    return std::nullopt;
  };
  if (fields.empty()) return failWith("time", "missing");
  std::string why;
  TraceEvent event;
  auto at = parseTime(fields[0], &why);
  if (!at) return failWith("time", why);
  event.atMicros = *at;
  if (fields.size() < 2) return failWith("event", "missing (adv or power)");

  if (fields[1] == "power") {
    if (name) return failWith("name", "not allowed on a power line");
    if (fields.size() < 3) return failWith("power", "missing state");
    if (fields.size() > 3) return failWith("power", fmt::format("unexpected '{}'", fields[3]));
    static constexpr std::pair<std::string_view, CentralState> kStates[] = {
        {"on", CentralState::PoweredOn},           {"off", CentralState::PoweredOff},
        {"unauthorized", CentralState::Unauthorized}, {"unsupported", CentralState::Unsupported},
        {"resetting", CentralState::Resetting},
    };
    for (const auto& [word, state] : kStates) {
      if (fields[2] == word) {
        event.kind = TraceEvent::Kind::Power;
        event.power = state;
        return event;
      }
    }
    return failWith("power", fmt::format("'{}' is not on, off, unauthorized, unsupported or resetting", fields[2]));
  }
  if (fields[1] != "adv") return failWith("event", fmt::format("'{}' is not adv or power", fields[1]));

  event.kind = TraceEvent::Kind::Advertisement;
  if (fields.size() < 3) return failWith("peripheral", "missing");
  // A peripheral given as a UUID is used as is; any other token is hashed into a stable
  // identifier.
  if (auto uuid = Uuid::parse(fields[2])) {
    event.peripheral = *uuid;
  } else {
    event.peripheral = SimTrace::identifierForToken(fields[2]);
  }
  if (fields.size() < 4) return failWith("rssi", "missing");
  auto rssi = parseDbm(fields[3], &why);
  if (!rssi) return failWith("rssi", why);
  event.rssi = *rssi;

  auto& ad = event.advertisement;
  bool sawUuids = false;
  // Fields after the RSSI are key=value pairs; each kind may appear once, except svc, which may
  // repeat for different services.
  for (std::size_t f = 4; f < fields.size(); ++f) {
    const std::string_view field = fields[f];
    const auto eq = field.find('=');
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    if (eq == std::string_view::npos) return failWith(std::string(field), "expected key=value");
    if (key == "mfr") {
      if (ad.manufacturerData) return failWith("mfr", "given twice");
      auto bytes = parseHex(value, &why);
      if (!bytes) return failWith("mfr", why);
      // The first two bytes are the company identifier, so anything shorter is refused.
      if (bytes->size() < 2) return failWith("mfr", "needs the two company bytes");
      ad.manufacturerData = std::move(*bytes);
    } else if (key == "svc") {
      const auto colon = value.find(':');
      if (colon == std::string_view::npos) return failWith("svc", "expected UUID:HEX");
      auto uuid = parseServiceUuid(value.substr(0, colon), &why);
      if (!uuid) return failWith("svc", why);
      if (ad.serviceDataFor(*uuid)) return failWith("svc", fmt::format("{} given twice", uuid->string()));
      auto bytes = parseHex(value.substr(colon + 1), &why);
      if (!bytes) return failWith("svc", why);
      ad.serviceData.emplace_back(*uuid, std::move(*bytes));
    } else if (key == "uuids") {
      if (sawUuids) return failWith("uuids", "given twice");
      sawUuids = true;
      std::string_view rest = value;
      // A comma-separated list; an empty entry, as in "FEAA,", fails to parse as a UUID.
      for (;;) {
        const auto comma = rest.find(',');
        auto uuid = parseServiceUuid(rest.substr(0, comma), &why);
        if (!uuid) return failWith("uuids", why);
        ad.serviceUUIDs.push_back(*uuid);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    } else if (key == "tx") {
      if (ad.txPowerLevel) return failWith("tx", "given twice");
      auto tx = parseDbm(value, &why);
      if (!tx) return failWith("tx", why);
      ad.txPowerLevel = *tx;
    } else {
      return failWith(std::string(key), "unknown field");
    }
  }
  if (name) ad.localName = std::string(*name);
  // An advertisement with no payload at all is refused.
  if (!ad.manufacturerData && ad.serviceData.empty() && ad.serviceUUIDs.empty() && !ad.localName) {
    return failWith("payload", "an advertisement needs mfr, svc, uuids or name");
  }
  ad.connectable = true;
  return event;
}

}  // namespace

std::string TraceError::describe() const { return fmt::format("line {}, {}: {}", line, field, message); }

// Makes a name-based UUID from SHA-1 over the fixed namespace followed by the token bytes. Its
// first 16 digest bytes are kept, and the version and variant bits are then overwritten.
Uuid SimTrace::identifierForToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, kTokenNamespace.data(), kTokenNamespace.size());
  EVP_DigestUpdate(ctx, token.data(), token.size());
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  Uuid::Bytes bytes{};
  std::copy(digest, digest + 16, bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

namespace {

// One line of a trace, numbered: its event (nullopt for a blank or comment line), or false
// with error set. `last` is the time of the event before it, and becomes this one's.
bool takeLine(std::string_view line, int lineNumber, std::int64_t* last, std::optional<TraceEvent>* out,
              TraceError* error) {
  // Cleared first so that a blank line or a failure leaves no event from an earlier call.
  out->reset();
  if (line.size() > kLongestTraceLine) {
    *error = {lineNumber, "line", fmt::format("longer than {} bytes", kLongestTraceLine)};
    return false;
  }
  Fail fail;
  auto event = parseLine(line, &fail);
  if (!event && !fail.field.empty()) {
    *error = {lineNumber, std::move(fail.field), std::move(fail.message)};
    return false;
  }
  // A blank or comment line: success without an event, and `last` stays as it was.
  if (!event) return true;
  // Equal times are allowed, so several events may share one instant.
  if (event->atMicros < *last) {
    *error = {lineNumber, "time", "goes back before the line above"};
    return false;
  }
  *last = event->atMicros;
  event->line = lineNumber;
  *out = std::move(event);
  return true;
}

}  // namespace

std::optional<SimTrace> SimTrace::parse(std::string_view text, TraceError* error) {
  SimTrace trace;
  int lineNumber = 0;
  std::int64_t last = 0;
  std::size_t pos = 0;
  // Uses <= so that text without a final newline still yields its last line; a trailing newline
  // yields one empty line, which is skipped. Empty text gives an empty trace.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::optional<TraceEvent> event;
    TraceError failed;
    if (!takeLine(line, ++lineNumber, &last, &event, &failed)) {
      if (error) *error = std::move(failed);
      return std::nullopt;
    }
    if (event) trace.events_.push_back(std::move(*event));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return trace;
}

SimTraceReader::SimTraceReader(std::unique_ptr<std::istream> input) : input_(std::move(input)) {}

// Returns null with the system's reason in *why when the file cannot be opened or is a directory.
std::unique_ptr<SimTraceReader> SimTraceReader::open(const std::string& path, std::string* why) {
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!file->is_open()) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  // A folder opens as a file does and fails only when read: say so now.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (why) *why = std::strerror(EISDIR);
    return nullptr;
  }
  return std::make_unique<SimTraceReader>(std::move(file));
}

// Yields the next event with the lead-in shift subtracted, or nullopt at the end or on error. Once
// done, every further call returns nullopt.
std::optional<TraceEvent> SimTraceReader::next() {
  while (!done_) {
    // One line, read in pieces so that an over-long one is refused without being held, and
    // at once: the rest of it may never end (a device or a pipe that sends no newline).
    line_.clear();
    bool sawNewline = false;
    char piece[4096];
    // getline stores at most 4095 characters per call, so a longer line arrives over several
    // pieces.
    while (input_ && !sawNewline) {
      input_->getline(piece, sizeof piece);
      const auto got = static_cast<std::size_t>(input_->gcount());
      // At end of input the last piece has no newline, and gcount counts only the characters
      // stored.
      if (input_->eof()) {
        line_.append(piece, got);
        break;
      }
      if (input_->fail()) {
        if (input_->bad()) break;
        // The buffer filled before the line ended: keep reading the same line.
        input_->clear();
        line_.append(piece, got);
      } else {
        sawNewline = true;
        // gcount includes the newline that getline extracted but did not store, so one is taken
        // off.
        line_.append(piece, got > 0 ? got - 1 : 0);
      }
      // Past the bound the line is refused as it stands (takeLine says so); nothing more of
      // the input is read.
      if (line_.size() > kLongestTraceLine) {
        // Cut to one byte over the limit, which is enough for takeLine to refuse it; the line
        // counts as the input's end.
        line_.resize(kLongestTraceLine + 1);
        sawNewline = false;
        break;
      }
    }
    // A read error ends the reader, with the error charged to the line it was reading.
    if (input_->bad()) {
      readFailed_ = true;
      error_ = TraceError{lineNumber_ + 1, "line", "cannot be read"};
      done_ = true;
      return std::nullopt;
    }
    const bool atEnd = !sawNewline;
    // A final empty piece is the end after a trailing newline, not a line.
    if (atEnd && line_.empty()) {
      done_ = true;
      return std::nullopt;
    }
    std::optional<TraceEvent> event;
    TraceError failed;
    if (!takeLine(line_, ++lineNumber_, &last_, &event, &failed)) {
      error_ = std::move(failed);
      done_ = true;
      return std::nullopt;
    }
    // The last line, without a newline, is still parsed and returned before the reader stops.
    if (atEnd) done_ = true;
    if (!event) continue;
    // An event timed before the shift would land before the start of play, so the reader stops
    // with an error.
    if (event->atMicros < shiftMicros_) {
      error_ = TraceError{lineNumber_, "time", "comes before the start once the lead-in is skipped"};
      done_ = true;
      return std::nullopt;
    }
    event->atMicros -= shiftMicros_;
    return event;
  }
  return std::nullopt;
}

}  // namespace velmora::platform::sim
