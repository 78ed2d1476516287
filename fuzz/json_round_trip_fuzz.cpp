// Round trip of the JSON codec the records are written and read with: a value built from
// the input (inside an array, as a document's top level must be a container) is written as
// JSON text and parsed again, and must come back the same, kinds included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "FuzzValue.h"
#include "platform/core/Json.h"

using velmora::platform::Value;

namespace {

// The value as JSON keeps it: an unsigned integer that fits in int64 reads back as a signed
// one (the text cannot tell them apart); everything else keeps its kind and value.
bool same(const Value& written, const Value& read) {
  switch (written.kind()) {
    case Value::Kind::UInt: {
      const std::uint64_t u = *written.toUInt64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return read.kind() == Value::Kind::Int && static_cast<std::uint64_t>(*read.toInt64()) == u;
      }
      return written == read;
    }
    case Value::Kind::Array: {
      if (!read.array() || read.array()->size() != written.array()->size()) return false;
      for (std::size_t i = 0; i < written.array()->size(); ++i) {
        if (!same((*written.array())[i], (*read.array())[i])) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      if (!read.dict() || read.dict()->size() != written.dict()->size()) return false;
      for (const auto& [k, v] : *written.dict()) {
        auto it = read.dict()->find(k);
        if (it == read.dict()->end() || !same(v, it->second)) return false;
      }
      return true;
    }
    default:
      return written == read;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::ByteReader reader{data, size};
  const velmora::fuzz::ValueKinds kinds{.null = true, .maxDepth = 64};
  velmora::platform::Array top;
  while (!reader.empty() && top.size() < 8) top.push_back(velmora::fuzz::valueFrom(reader, kinds));
  // Full-range unsigned integers too: above 2^63-1 JSON keeps them unsigned.
  if (size >= 8) top.push_back(Value(reader.bits(8) | (static_cast<std::uint64_t>(data[0] & 1) << 63)));
  const Value value(std::move(top));

  velmora::platform::Error error;
  auto text = velmora::platform::json::write(value, &error);
  if (!text) {
    std::fprintf(stderr, "not written: %s\n", error.localizedDescription.c_str());
    std::abort();
  }
  auto back = velmora::platform::json::parse(*text, &error);
  if (!back) {
    std::fprintf(stderr, "not read back: %s\n%s\n", error.localizedDescription.c_str(), text->c_str());
    std::abort();
  }
  if (!same(value, *back)) {
    std::fprintf(stderr, "read back changed:\n%s\n", text->c_str());
    std::abort();
  }
  // Written again, the text is the same: the writer's form is a fixed point.
  auto again = velmora::platform::json::write(*back, &error);
  if (!again || *again != *text) std::abort();
  return 0;
}
