// Round trip of the offline settings payload: a settings dictionary of well-formed values
// built from the input is written, encrypted and signed; decrypting gives the payload back,
// the MAC checks out, and reading the payload's records gives back each value as the beacon
// will read it (numbers big-endian, text and tables as given, the Eddystone URL decoding to
// the URL). A valid dictionary is refused only when its payload passes the 4,096 bytes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FuzzValue.h"
#include "beacons/bluetooth/KSEddystoneDefinitions.h"
#include "beacons/configuration/KSAdSchema.h"
#include "beacons/configuration/KSOfflineSettingsData.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "platform/core/Uuid.h"
#include "platform/crypto/Aes.h"

using namespace velmora::kestrine;
using velmora::platform::Bytes;
using velmora::platform::Value;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Bytes bytesOf(velmora::fuzz::ByteReader& r, std::size_t n) {
  const std::size_t have = std::min(n, r.size - std::min(r.at, r.size));
  Bytes out(r.data + r.at, r.data + r.at + have);
  r.at += have;
  out.resize(n, 0);
  return out;
}

Bytes u8(std::uint64_t v) { return {static_cast<std::uint8_t>(v)}; }
Bytes u16(std::uint64_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

using Record = std::pair<std::uint16_t, Bytes>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::ByteReader r{data, size};
  velmora::platform::Dict settings;
  std::map<std::string, std::vector<Record>, std::less<>> byKey;  // the records each key's value makes
  std::string url;
  const auto set = [&](std::string_view key, Value value, std::vector<Record> records) {
    settings[std::string(key)] = std::move(value);
    byKey[std::string(key)] = std::move(records);
  };
  const auto number = [&](std::string_view key, std::uint16_t tag, bool wide, std::uint64_t v) {
    set(key, static_cast<std::int64_t>(v), {{tag, wide ? u16(v) : u8(v)}});
  };
  while (!r.empty()) {
    switch (r.byte() % 17) {
      case 0: number(KSSettingsUpdateMajorKey, 0x03, true, r.bits(2)); break;
      case 1: number(KSSettingsUpdateMinorKey, 0x04, true, r.bits(2)); break;
      case 2: number(KSSettingsUpdateSecurityTypeKey, 0x0E, false, r.byte()); break;
      case 3: number(KSSettingsUpdatePrivacyDurationKey, 0x06, true, r.bits(2)); break;
      case 4: {
        // Measured power is signed dBm (-128 to 127), written as its low byte.
        const std::uint8_t b = r.byte();
        set(KSSettingsUpdateMeasuredPowerKey, static_cast<std::int64_t>(static_cast<std::int8_t>(b)), {{0x02, u8(b)}});
        break;
      }
      case 5: number(KSSettingsUpdateLoudnessLevelKey, 0x00, false, r.byte()); break;
      case 6: number(KSSettingsUpdateTargetSpeedInMillisecondsKey, 0x01, true, r.bits(2)); break;
      case 7: number(KSSettingsUpdateBeaconModeIDKey, 0x08, false, 1 + r.byte() % 6); break;  // the modes it takes
      case 8: number(KSSettingsUpdateAdChannelsKey, 0x1C, false, r.byte()); break;
      case 9: number(KSSettingsUpdateVersionKey, 0x07, false, r.byte()); break;
      case 10: {
        const Bytes key = bytesOf(r, 16);
        set(KSSettingsUpdateAuthKeyKey, key, {{0x0F, key}});
        break;
      }
      case 11: {
        const Bytes b = bytesOf(r, 16);
        velmora::platform::Uuid::Bytes raw{};
        std::copy(b.begin(), b.end(), raw.begin());
        const velmora::platform::Uuid uuid(raw);
        // Either case: the text is read as a UUID, not kept as text.
        std::string text = uuid.string();
        if (r.byte() & 1) std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::tolower(c); });
        set(KSSettingsUpdateProximityUUIDStringKey, text, {{0x05, b}});
        break;
      }
      case 12: {
        const Bytes id = bytesOf(r, 10);
        set(KSSettingsUpdateEddystoneNamespaceIDKey, id, {{0x09, id}});
        break;
      }
      case 13: {
        const Bytes id = bytesOf(r, 6);
        set(KSSettingsUpdateEddystoneInstanceIDKey, id, {{0x0A, id}});
        break;
      }
      case 14: {
        // One to twelve characters of any script (a character beyond U+FFFF counts two).
        std::string name = velmora::fuzz::validText(r.text());
        std::string cut;
        std::size_t units = 0;
        for (std::size_t i = 0; i < name.size();) {
          const auto c = static_cast<unsigned char>(name[i]);
          const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
          const std::size_t count = len == 4 ? 2 : 1;
          if (units + count > 12) break;
          cut.append(name, i, len);
          units += count;
          i += len;
        }
        if (cut.empty()) cut = "b";
        set(KSSettingsUpdateLocalNameShortKey, cut, {{0x1B, Bytes(cut.begin(), cut.end())}});
        break;
      }
      case 15: {
        // A URL of printable ASCII after one of the four schemes.
        static constexpr const char* kSchemes[] = {"http://www.", "https://www.", "http://", "https://"};
        url = kSchemes[r.byte() % 4];
        const std::string rest = r.text();
        for (char c : rest) url += static_cast<char>(0x21 + static_cast<unsigned char>(c) % 94);
        set(KSSettingsUpdateEddystoneURLKey, url, {});  // its record is added below
        break;
      }
      default: {
        const Bytes ad = bytesOf(r, r.byte());
        const Bytes burst = bytesOf(r, r.byte());
        Value tables = Value::makeDict();
        tables.set(ad_schema::KSAdDataTableKey, ad);
        tables.set(ad_schema::KSBurstDataTableKey, burst);
        set(KSSettingsUpdateAdAndBurstTableSchemaKey, tables, {{0x0D, ad}, {0x1D, burst}});
        break;
      }
    }
  }
  // A key set twice keeps its last value: the records of the final values.
  std::vector<Record> expected;
  for (const auto& [key, records] : byKey) expected.insert(expected.end(), records.begin(), records.end());
  std::optional<Bytes> encodedUrl;
  if (!url.empty()) {
    encodedUrl = KSEddystoneDefinitions::dataForNSURL(url);
    if (!encodedUrl || encodedUrl->empty()) fault("a URL was not encoded");
    if (KSEddystoneDefinitions::decodeURL((*encodedUrl)[0], std::span(*encodedUrl).subspan(1)) != url) {
      fault("a URL does not decode back");
    }
    if (encodedUrl->size() > 18) {
      // Longer than the frame holds: refused, and so is the whole dictionary.
      velmora::platform::Error error;
      if (offline_settings::unencryptedSettingsData(settings, &error)) fault("a long URL was accepted");
      return 0;
    }
    expected.emplace_back(0x0B, *encodedUrl);
  }

  const Bytes bulkKey = bytesOf(r, 16);
  const Bytes cmacKey(16, 0x5A);
  const Bytes iv(16, 0x01);
  velmora::platform::Error error;
  auto sealed = offline_settings::encryptedSettings(settings, bulkKey, cmacKey, iv, &error);
  std::size_t recordBytes = 4;
  for (const auto& [tag, value] : expected) recordBytes += 4 + value.size();
  if (!sealed) {
    if ((recordBytes + 15) / 16 * 16 <= offline_settings::kMaximumPayloadLength) {
      std::fprintf(stderr, "refused: %s\n", error.localizedDescription.c_str());
      fault("a valid dictionary was refused");
    }
    return 0;
  }

  auto plain = velmora::platform::crypto::aes128CbcDecrypt(bulkKey, iv, sealed->encrypted);
  if (!plain || Bytes(plain->begin(), plain->end()) != sealed->unencrypted) fault("the payload does not decrypt back");
  Bytes signedPart = iv;
  signedPart.insert(signedPart.end(), sealed->encrypted.begin(), sealed->encrypted.end());
  if (offline_settings::CMAC(signedPart, cmacKey) != sealed->mac) fault("the MAC does not check out");

  // The records as the beacon reads them.
  const Bytes& p = sealed->unencrypted;
  const std::size_t total = (std::size_t{p[0]} << 8) | p[1];
  const std::size_t count = (std::size_t{p[2]} << 8) | p[3];
  if (total != recordBytes || count != expected.size()) fault("the header does not count the records");
  std::vector<Record> read;
  for (std::size_t at = 4; at < total;) {
    if (at + 4 > total) fault("a record is cut");
    const std::uint16_t tag = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
    const std::size_t length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
    if (at + 4 + length > total) fault("a record runs past the payload");
    read.emplace_back(tag, Bytes(p.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 p.begin() + static_cast<std::ptrdiff_t>(at + 4 + length)));
    at += 4 + length;
  }
  if (std::any_of(p.begin() + static_cast<std::ptrdiff_t>(total), p.end(), [](std::uint8_t b) { return b != 0; })) {
    fault("the padding is not zero");
  }
  std::sort(read.begin(), read.end());
  std::sort(expected.begin(), expected.end());
  if (read != expected) fault("a record does not read back as its value");
  return 0;
}
