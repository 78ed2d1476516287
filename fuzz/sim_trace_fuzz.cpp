// Radio trace text: parsing must never crash, an accepted trace keeps its times in order, and
// reading it line by line from a stream gives the same events, or the same error, as parsing it
// whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/sim/SimTrace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::platform::sim::SimTrace;
  using velmora::platform::sim::SimTraceReader;
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::platform::sim::TraceError error;
  auto trace = SimTrace::parse(text, &error);

  SimTraceReader reader(std::make_unique<std::istringstream>(text));
  std::size_t read = 0;
  while (auto e = reader.next()) {
    if (!trace) continue;
    if (read >= trace->events().size()) std::abort();
    const auto& whole = trace->events()[read++];
    if (e->atMicros != whole.atMicros || e->line != whole.line || e->kind != whole.kind ||
        e->peripheral != whole.peripheral || e->rssi != whole.rssi) {
      std::abort();
    }
  }
  if (!trace) {
    if (error.line < 1 || error.field.empty()) std::abort();
    if (!reader.error() || reader.error()->describe() != error.describe()) std::abort();
    return 0;
  }
  if (reader.error() || read != trace->events().size()) std::abort();
  std::int64_t last = 0;
  for (const auto& e : trace->events()) {
    if (e.atMicros < last) std::abort();
    last = e.atMicros;
  }
  return 0;
}
