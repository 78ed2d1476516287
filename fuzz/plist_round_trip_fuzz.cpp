// Round trip of the property-list codec: a value built from the input is written as a
// defaults file and in both encodings the HTTP layer uses, and each must read back as the
// same value. A value the writer accepts and the reader refuses (or changes) is a fault as
// much as a crash: the defaults would acknowledge a write that the next open loses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzValue.h"
#include "platform/defaults/BinaryPropertyList.h"

using velmora::platform::Value;
using velmora::platform::defaults::BinaryPropertyList;

namespace {

constexpr std::int64_t kReferenceMicros = 978'307'200'000'000;  // 2001-01-01

// The value as the codec keeps it: every integer reads back as a signed one, and a date
// may come back one microsecond nearer to 2001; XML text keeps a date's whole seconds only,
// cut toward 2001.
bool same(const Value& written, const Value& read, bool xml) {
  switch (written.kind()) {
    case Value::Kind::UInt:
      return read.kind() == Value::Kind::Int && static_cast<std::uint64_t>(*read.toInt64()) == *written.toUInt64();
    case Value::Kind::Double: {
      if (read.kind() != Value::Kind::Double) return false;
      const double a = *written.toDouble();
      const double b = *read.toDouble();
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Value::Kind::Date: {
      if (read.kind() != Value::Kind::Date) return false;
      const std::int64_t a = written.toDate()->unixMicros();
      const std::int64_t b = read.toDate()->unixMicros();
      if (xml) return b == kReferenceMicros + (a - kReferenceMicros) / 1'000'000 * 1'000'000;
      return a == b || (std::llabs(a - b) == 1 && std::llabs(b - kReferenceMicros) < std::llabs(a - kReferenceMicros));
    }
    case Value::Kind::Array: {
      if (!read.array() || read.array()->size() != written.array()->size()) return false;
      for (std::size_t i = 0; i < written.array()->size(); ++i) {
        if (!same((*written.array())[i], (*read.array())[i], xml)) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      if (!read.dict() || read.dict()->size() != written.dict()->size()) return false;
      for (const auto& [k, v] : *written.dict()) {
        auto it = read.dict()->find(k);
        if (it == read.dict()->end() || !same(v, it->second, xml)) return false;
      }
      return true;
    }
    default:
      return written == read;
  }
}

[[noreturn]] void fault(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::ByteReader reader{data, size};
  const velmora::fuzz::ValueKinds kinds{.bytes = true, .dates = true, .nonFiniteDoubles = true,
                                        .maxDepth = BinaryPropertyList::kMaxNesting};
  const Value value = velmora::fuzz::valueFrom(reader, kinds);

  for (auto format : {BinaryPropertyList::Format::Binary, BinaryPropertyList::Format::Xml}) {
    std::string why;
    auto bytes = BinaryPropertyList::encodeValue(value, format, &why);
    if (!bytes) fault("a value was not written", why);
    auto back = BinaryPropertyList::decodeValue(bytes->data(), bytes->size(), &why);
    if (!back) fault(format == BinaryPropertyList::Format::Binary ? "binary not read back" : "XML not read back", why);
    if (!same(value, *back, format == BinaryPropertyList::Format::Xml)) fault("read back changed", format == BinaryPropertyList::Format::Binary ? "binary" : "XML");
  }

  // As a defaults file: the value under a key, beside the value's own entries when it is a
  // dictionary. Whatever refusal() lets setObject store must read back.
  velmora::platform::Dict file;
  if (const auto* dict = value.dict()) file = *dict;
  file.insert_or_assign("value", value);
  for (const auto& [key, v] : file) {
    if (auto why = BinaryPropertyList::refusal(key, v)) return 0;  // setObject refuses it
  }
  if (BinaryPropertyList::refusalOfFile(file)) return 0;
  std::string why;
  auto bytes = BinaryPropertyList::encode(file, &why);
  if (!bytes) fault("a defaults file was not written", why);
  std::vector<std::string> skipped;
  auto back = BinaryPropertyList::decode(bytes->data(), bytes->size(), &why, &skipped);
  if (!back) fault("a defaults file was not read back", why);
  if (!skipped.empty()) fault("a key was left out", skipped.front());
  if (!same(Value(file), Value(*back), false)) fault("a defaults file read back changed", "");

  // New values (from the rest of the input) for the file's keys, rewritten in its bytes:
  // either the very bytes the whole encoding makes of the changed file, or none.
  velmora::platform::Dict changed = file;
  for (auto& [key, v] : changed) {
    if (reader.empty()) break;
    Value next = velmora::fuzz::valueFrom(reader, kinds);
    if (!BinaryPropertyList::refusal(key, next)) v = std::move(next);
  }
  if (BinaryPropertyList::refusalOfFile(changed)) return 0;
  std::vector<BinaryPropertyList::Rewriter::Change> changes;
  for (const auto& [key, v] : changed) changes.push_back({key, &v});
  BinaryPropertyList::Rewriter rewriter;
  if (auto fast = rewriter.rewrite(*bytes, changes)) {
    auto whole = BinaryPropertyList::encode(changed, &why);
    if (!whole) fault("a changed defaults file was not written", why);
    if (*fast != *whole) fault("a rewrite differs from the whole encoding", "");
  }
  return 0;
}
