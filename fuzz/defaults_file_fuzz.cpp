// Reads arbitrary bytes as a user-defaults file, then every array in it as a stored list of
// app sessions, as the session manager loads them at launch. The rewriter reads the same bytes
// without harm, and on the writer's bytes of what was read answers only with what the writer
// makes of the dictionary changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "beacons/model/KSSession.h"
#include "platform/defaults/BinaryPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::platform::defaults::BinaryPropertyList;
  auto dict = BinaryPropertyList::decode(reinterpret_cast<const char*>(data), size);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const velmora::platform::Value probe(std::int64_t{123456789});
  {
    BinaryPropertyList::Rewriter rewriter;
    const std::string key = dict && !dict->empty() ? dict->begin()->first : std::string("a");
    (void)rewriter.rewrite(raw, {{key, &probe}});
  }
  if (dict) {
    // Whatever was read must be writable again.
    auto bytes = BinaryPropertyList::encode(*dict);
    if (bytes) (void)BinaryPropertyList::decode(bytes->data(), bytes->size());
    if (bytes && !dict->empty()) {
      BinaryPropertyList::Rewriter rewriter;
      const std::string key = dict->begin()->first;
      auto changed = *dict;
      changed[key] = probe;
      if (auto fast = rewriter.rewrite(*bytes, {{key, &probe}})) {
        if (*fast != *BinaryPropertyList::encode(changed)) __builtin_trap();
      }
    }
    for (const auto& [key, value] : *dict) {
      if (!value.array()) continue;
      velmora::platform::Error error;
      auto sessions = velmora::kestrine::KSSession::arrayOfModelsFromDictionaries(value, &error);
      if (!sessions) continue;
      for (const auto& session : *sessions) {
        (void)session->toDictionary();
        (void)session->backgroundScanTimeIntervalSinceDate(velmora::platform::Date(), velmora::platform::Date());
      }
    }
  }
  return 0;
}
