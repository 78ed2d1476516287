/*
 * Reads Eddystone service data. It picks the entry for service "FEAA", classifies its frame by the
 * first byte, copies each frame kind's fields into a record, and turns that record into an
 * advertisement-data record of its kind. URL text goes both ways through the same scheme and
 * expansion tables, which decodeURL and dataForNSURL share with the two map accessors, so encoding
 * and decoding stay in step. Decoding runs decodeInto twice, first to measure and then to write.
 * UID records can be filtered against cached region namespaces, either by a list scan or by a
 * case-folding set.
 */
#include "beacons/bluetooth/KSEddystoneDefinitions.h"

#include <algorithm>
#include <cstring>

#include "beacons/bluetooth/AdData.h"
#include "beacons/bluetooth/HexText.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine {
namespace {

constexpr std::array<std::string_view, 4> kSchemes = {"http://www.", "https://www.", "http://", "https://"};
// The index is the expansion code, 0 to 13. Each form with "/" comes before its bare form, so
// encoding tries ".com/" (0) before ".com" (7) and the longer text wins where both fit.
constexpr std::array<std::string_view, 14> kExpansions = {
    ".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
    ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov",
};

// These are the bytes that decodeInto percent-escapes and dataForNSURL refuses. Bytes below 14 are
// already taken as expansion codes when decoding, so escaping covers 14 through 31 and 127 through
// 255.
bool isControlOrNonAscii(std::uint8_t b) { return b < 0x20 || b >= 0x7F; }

// Writes the decoded URL to out when it is not null; returns its length either way.
std::size_t decodeInto(std::uint8_t scheme, std::span<const std::uint8_t> encoded, char* out) {
  std::size_t n = 0;
  // Counting and copying share this one path, so the measuring pass and the writing pass always
  // agree on the length. out must have room for that many bytes.
  auto put = [&](std::string_view s) {
    if (out) std::memcpy(out + n, s.data(), s.size());
    n += s.size();
  };
  // A code of 4 or more adds no prefix, and the bytes decode on their own.
  if (scheme < kSchemes.size()) put(kSchemes[scheme]);
  for (std::uint8_t b : encoded) {
    if (b < kExpansions.size()) {
      put(kExpansions[b]);
    } else if (isControlOrNonAscii(b)) {
      // Example: 0x0E gives '%', then the digit for nibble 0, then the digit for nibble 14, so
      // "%0E". A literal '%' byte (0x25) is printable and is copied unchanged.
      const char escaped[3] = {'%', hextext::kUpper[b >> 4], hextext::kUpper[b & 0x0F]};
      put(std::string_view(escaped, 3));
    } else {
      const char c = static_cast<char>(b);
      put(std::string_view(&c, 1));
    }
  }
  return n;
}

}  // namespace

bool KSEddystoneDefinitions::isServiceUUID(std::string_view uuid) {
  return platform::equalsIgnoringAsciiCase(uuid, "FEAA") ||
         platform::equalsIgnoringAsciiCase(uuid, "0000FEAA-0000-1000-8000-00805F9B34FB");
}

// Only the first entry whose UUID is the service's decides the type; later ones are ignored, and a
// list without one gives Unknown.
KSEddystoneFrameType KSEddystoneDefinitions::frameTypeForFrame(std::span<const KSServiceDataEntry> serviceData) {
  for (const auto& entry : serviceData) {
    if (isServiceUUID(entry.serviceUUID)) return frameTypeForFrameData(entry.data);
  }
  return KSEddystoneFrameTypeUnknown;
}

KSEddystoneFrameType KSEddystoneDefinitions::frameTypeForFrameData(std::span<const std::uint8_t> frame) {
  // A one-byte frame is Unknown even when its byte is a known type.
  if (frame.size() < 2) return KSEddystoneFrameTypeUnknown;
  switch (frame[0]) {
    case 0x00:
      return KSEddystoneFrameTypeUID;
    case 0x20:
      return KSEddystoneFrameTypeTLM;
    case 0x10:
      return KSEddystoneFrameTypeURL;
    case 0x30:
      return KSEddystoneFrameTypeEID;
    case 0x40:
      return KSEddystoneFrameTypeUnparsed;
    default:
      return KSEddystoneFrameTypeUnknown;
  }
}

bool KSEddystoneDefinitions::getFrameField(KSEddystoneUIDFrameField& f, std::span<const std::uint8_t> d) {
  // 18 bytes hold the type, the tx power and the 16 ID bytes. A 20-byte frame is accepted too but
  // its last two bytes are not read, so two frames that differ only there give equal records.
  if ((d.size() != 18 && d.size() != 20) || d[0] != 0x00) return false;
  f.frameType = d[0];
  // The byte is a signed dBm value; 0xEE reads as -18.
  f.txPower = static_cast<std::int8_t>(d[1]);
  std::copy_n(d.begin() + 2, 10, f.namespaceID.begin());
  std::copy_n(d.begin() + 12, 6, f.instanceID.begin());
  return true;
}

bool KSEddystoneDefinitions::getFrameField(KSEddystoneURLFrameField& f, std::span<const std::uint8_t> d) {
  if (d.size() < 3 || d[0] != 0x10) return false;
  f.frameType = d[0];
  f.txPower = static_cast<std::int8_t>(d[1]);
  f.scheme = d[2];
  // The span points into d, so the record is usable only while the frame's bytes live. A 3-byte
  // frame gives an empty span.
  f.encodedURL = d.subspan(3);
  return true;
}

bool KSEddystoneDefinitions::getFrameField(KSEddystoneTelFrameField& f, std::span<const std::uint8_t> d) {
  if (d.size() != 14 || d[0] != 0x20) return false;
  f.frameType = d[0];
  f.version = d[1];
  // Battery, temperature and uptime keep their raw bytes; only the advertisement count is
  // assembled into a number.
  std::copy_n(d.begin() + 2, 2, f.batteryVoltage.begin());
  std::copy_n(d.begin() + 4, 2, f.temperature.begin());
  // The count is big-endian: bytes 00 00 01 02 give 258.
  f.advertisementCount = static_cast<std::uint32_t>(d[6]) << 24 | static_cast<std::uint32_t>(d[7]) << 16 |
                         static_cast<std::uint32_t>(d[8]) << 8 | d[9];
  std::copy_n(d.begin() + 10, 4, f.uptime.begin());
  return true;
}

bool KSEddystoneDefinitions::getFrameField(KSEddystoneEIDFrameField& f, std::span<const std::uint8_t> d) {
  // The frame must be exactly 10 bytes: type, tx power and the 8-byte ephemeral ID.
  if (d.size() != 10 || d[0] != 0x30) return false;
  f.frameType = d[0];
  f.txPower = static_cast<std::int8_t>(d[1]);
  std::copy_n(d.begin() + 2, 8, f.ephemeralID.begin());
  return true;
}

KSAdData KSEddystoneDefinitions::dictionaryFromUIDFrameFields(const KSEddystoneUIDFrameField& f) {
  KSAdData ad(KSAdDataKind::EddystoneUID);
  // 20 hex digits of the namespace followed by 12 of the instance fill all 32 characters with no
  // terminator, so both texts below are taken by explicit length.
  char uid[32];
  hextext::write(f.namespaceID, uid, true);
  hextext::write(f.instanceID, uid + 20, true);
  ad.setText(KSAdDataField::EddystoneUIDString, std::string_view(uid, 32));
  // The namespace is the first 20 characters of the same buffer; this is the field the namespace
  // filters at the end of the file read.
  ad.setText(KSAdDataField::EddystoneUIDNameSpace, std::string_view(uid, 20));
  ad.setInteger(KSAdDataField::TxPowerLevel, f.txPower);
  // By the header's rule, a tx power of -18 gives -18 - 41 = -59.
  ad.setInteger(KSAdDataField::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromTxPower(f.txPower));
  return ad;
}

KSAdData KSEddystoneDefinitions::dictionaryFromURLFrameFields(const KSEddystoneURLFrameField& f) {
  KSAdData ad(KSAdDataKind::EddystoneURL);
  // Measuring pass: nothing is written, only the decoded length is returned.
  const std::size_t length = decodeInto(f.scheme, f.encodedURL, nullptr);
  char stackText[256];
  // Texts of up to 256 characters are built on the stack without an allocation. Longer ones go
  // through decodeURL's string; a prefix adds up to 12 characters and each encoded byte up to 6
  // (".info/"), so long inputs can exceed the buffer.
  if (length <= sizeof stackText) {
    decodeInto(f.scheme, f.encodedURL, stackText);
    ad.setText(KSAdDataField::EddystoneURLString, std::string_view(stackText, length));
  } else {
    ad.setText(KSAdDataField::EddystoneURLString, decodeURL(f.scheme, f.encodedURL));
  }
  // The raw code is stored even when it is 4 or more and no prefix was added.
  ad.setInteger(KSAdDataField::EddystoneURLScheme, f.scheme);
  ad.setInteger(KSAdDataField::TxPowerLevel, f.txPower);
  ad.setInteger(KSAdDataField::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromTxPower(f.txPower));
  return ad;
}

KSAdData KSEddystoneDefinitions::dictionaryFromTelFrameFields(const KSEddystoneTelFrameField& f) {
  // A telemetry record carries no tx power, so unlike the other kinds it gets no power fields.
  KSAdData ad(KSAdDataKind::EddystoneTel);
  ad.setBytes(KSAdDataField::BatteryVoltageData, f.batteryVoltage);
  ad.setBytes(KSAdDataField::TempData, f.temperature);
  ad.setInteger(KSAdDataField::AdCount, f.advertisementCount);
  ad.setBytes(KSAdDataField::UptimeData, f.uptime);
  return ad;
}

KSAdData KSEddystoneDefinitions::dictionaryFromEIDFrameFields(const KSEddystoneEIDFrameField& f) {
  KSAdData ad(KSAdDataKind::EddystoneEID);
  char eid[16];
  // The 8 ID bytes give 16 hex digits, which fill the buffer exactly.
  hextext::write(f.ephemeralID, eid, false);
  ad.setText(KSAdDataField::EddystoneEIDString, std::string_view(eid, 16));
  ad.setInteger(KSAdDataField::TxPowerLevel, f.txPower);
  ad.setInteger(KSAdDataField::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromTxPower(f.txPower));
  return ad;
}

// The spans view the static tables themselves, so they stay valid for the whole run.
std::span<const std::string_view> KSEddystoneDefinitions::URLSchemePrefixMap() { return kSchemes; }

std::span<const std::string_view> KSEddystoneDefinitions::URLDomainMap() { return kExpansions; }

std::string KSEddystoneDefinitions::decodeURL(std::uint8_t scheme, std::span<const std::uint8_t> encoded) {
  // The first pass sizes the string and the second fills it in place, so one allocation holds
  // exactly the text.
  std::string text(decodeInto(scheme, encoded, nullptr), '\0');
  decodeInto(scheme, encoded, text.data());
  return text;
}

std::optional<platform::Bytes> KSEddystoneDefinitions::dataForNSURL(std::string_view url) {
  // Schemes are tried in table order and the first match wins.
  std::size_t scheme = 0;
  while (scheme < kSchemes.size() && !url.starts_with(kSchemes[scheme])) ++scheme;
  if (scheme == kSchemes.size()) return std::nullopt;
  const std::string_view rest = url.substr(kSchemes[scheme].size());
  for (char c : rest) {
    // A space is 0x20, so isControlOrNonAscii passes it; it is refused here separately.
    if (isControlOrNonAscii(static_cast<std::uint8_t>(c)) || c == ' ') return std::nullopt;
  }
  platform::Bytes out;
  // One byte for the scheme code plus the rest's length is enough, since replacements only shrink
  // the bytes.
  out.reserve(rest.size() + 1);
  out.push_back(static_cast<std::uint8_t>(scheme));
  out.insert(out.end(), rest.begin(), rest.end());
  for (std::size_t code = 0; code < kExpansions.size(); ++code) {
    const std::string_view expansion = kExpansions[code];
    // The search starts after the scheme byte at index 0. Codes already written are below 14 and
    // no expansion contains such a byte, so an earlier replacement is never matched again.
    const auto at = std::search(out.begin() + 1, out.end(), expansion.begin(), expansion.end(),
                                [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
    if (at == out.end()) continue;
    *at = static_cast<std::uint8_t>(code);
    out.erase(at + 1, at + static_cast<std::ptrdiff_t>(expansion.size()));
  }
  return out;
}

namespace eddyStoneAdData {

bool isEddyStoneUIDAdData(const KSAdData& adData) { return adData.kind() == KSAdDataKind::EddystoneUID; }

bool isInCachedBeaconRegionNameSpaceArray(const KSAdData& adData, std::span<const std::string> namespaces) {
  const auto ns = adData.text(KSAdDataField::EddystoneUIDNameSpace);
  // A record with no namespace text, or an empty list, gives false without a search.
  if (!ns || ns->empty() || namespaces.empty()) return false;
  return std::any_of(namespaces.begin(), namespaces.end(),
                     [&](const std::string& entry) { return platform::equalsIgnoringAsciiCase(entry, *ns); });
}

bool isInCachedBeaconRegionNameSpaceSet(const KSAdData& adData, const NameSpaceSet& namespaces) {
  const auto ns = adData.text(KSAdDataField::EddystoneUIDNameSpace);
  if (!ns || ns->empty() || namespaces.empty()) return false;
  // The set's hash and equality fold ASCII case, so a stored "AABB…" is found by the lower-case
  // namespace text.
  return namespaces.find(*ns) != namespaces.end();
}

}  // namespace eddyStoneAdData
}  // namespace velmora::kestrine
