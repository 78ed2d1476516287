// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must write back out and
// read again to an equal value; the flat document must accept and refuse the same bytes,
// with the same error text, and hold the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/Json.h"
#include "platform/core/JsonDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::platform::json::Document;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmora::platform::Error valueError;
  velmora::platform::Error documentError;
  auto value = velmora::platform::json::parse(text, &valueError);
  const auto document = Document::parse(text, &documentError);
  if (document.has_value() != value.has_value()) std::abort();
  if (!value) {
    if (documentError.localizedDescription != valueError.localizedDescription) std::abort();
    return 0;
  }
  if (!(document->toValue(Document::root()) == *value)) std::abort();
  auto written = velmora::platform::json::write(*value);
  if (!written) std::abort();  // everything read must be writable
  auto again = velmora::platform::json::parse(*written);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
