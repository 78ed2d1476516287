/*
 * Turns a settings dictionary into the beacon's offline settings payload, then encrypts it and
 * tags it with a MAC. validate checks the typed keys first. unencryptedSettingsData then writes
 * each present setting as a tag-length-value record in a fixed order, puts a total length and a
 * record count in front of the records, and zero-pads the result to a 16-byte multiple.
 * encryptedSettings checks its three 16-byte inputs, encrypts that payload with AES-128-CBC
 * without padding under the bulk key, and takes an AES-CMAC under the separate CMAC key over the
 * initialisation vector followed by the ciphertext. Each failure returns an empty optional and,
 * when the caller passes an Error, fills it in.
 */
#include "beacons/configuration/KSOfflineSettingsData.h"

#include <cmath>
#include <string>
#include <limits>

#include <fmt/format.h>

#include "beacons/bluetooth/KSEddystoneDefinitions.h"
#include "beacons/configuration/KSAdSchema.h"
#include "beacons/configuration/KSBeaconOperation.h"
#include "beacons/configuration/KSEncryptedSettingsBlob.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/model/KSBeaconMode.h"
#include "platform/core/Uuid.h"
#include "platform/crypto/Aes.h"
#include "platform/crypto/Cmac.h"

namespace velmora::kestrine {

using platform::Bytes;
using platform::Dict;
using platform::Error;
using platform::Value;

// Each field goes in under its own fixed key; an empty field still gets its key.
platform::Dict KSOfflineEncryptedSettings::dictionary() const {
  Dict d;
  d["KSUnencryptedSettingsDataKey"] = unencrypted;
  d["KSEncryptedSettingsDataKey"] = encrypted;
  d["KSInitVectorDataKey"] = initialVector;
  d["KSCMacDataKey"] = mac;
  return d;
}

namespace offline_settings {
namespace {

const Value& lookup(const Dict& d, std::string_view key) {
  // One shared absent value, allocated once and never destroyed, so the returned reference stays
  // valid even at process exit; a found value is returned by reference, not copied.
  static const Value& absent = *new Value();
  auto it = d.find(key);
  return it == d.end() ? absent : it->second;
}

// Returning false lets a check write `return fail(...)`; a null error pointer only skips the
// report.
bool fail(Error* error, std::string description) {
  if (error) *error = Error(std::string(kErrorDomain), -1, std::move(description));
  return false;
}

// A number as an integer: integers as they are, booleans as 0 or 1, finite doubles cut
// towards zero when they fit.
std::optional<std::int64_t> integer(const Value& v) {
  // Conversions are tried in this order (booleans, signed, unsigned, doubles), and the first that
  // succeeds wins.
  if (auto b = v.toBool()) return *b ? 1 : 0;
  if (auto i = v.toInt64()) return *i;
  if (auto u = v.toUInt64()) return static_cast<std::int64_t>(*u);  // above INT64_MAX: kept modulo 2^64
  if (auto d = v.toDouble()) {
    // The ±9.2e18 bounds sit just inside the int64 range, so the cast below is defined; NaN and
    // infinities are refused. Example: 3.9 gives 3, and -2.7 gives -2.
    if (!std::isfinite(*d) || *d <= -9.2e18 || *d >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Text length as the phone counts it: UTF-16 code units (a byte that is no valid UTF-8
// counts as one).
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte picks the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, and 11110xxx gives 4. Anything else, such as a stray continuation byte, counts alone.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the string, or broken by a following byte that is not
    // 10xxxxxx, is taken as one byte.
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    // Only four-byte sequences lie beyond 16 bits and need a surrogate pair: "é" (C3 A9) counts 1,
    // and a four-byte emoji counts 2.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// Appends a two-byte big-endian tag, a two-byte big-endian value length, then the value; count
// goes into the payload header. Example: record(0x03, {00, 01}) adds 00 03 00 02 00 01.
struct Writer {
  Bytes records;
  std::size_t count = 0;
  void record(std::uint16_t tag, const Bytes& value) {
    records.push_back(static_cast<std::uint8_t>(tag >> 8));
    records.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    records.push_back(static_cast<std::uint8_t>((value.size() >> 8) & 0xFF));
    records.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    records.insert(records.end(), value.begin(), value.end());
    ++count;
  }
};

// Keeps the low eight bits, so a negative value goes out in two's complement: -59 becomes C5.
Bytes u8(std::int64_t v) { return {static_cast<std::uint8_t>(v & 0xFF)}; }
// Big-endian low 16 bits: 258 becomes 01 02.
Bytes u16(std::int64_t v) { return {static_cast<std::uint8_t>((v >> 8) & 0xFF), static_cast<std::uint8_t>(v & 0xFF)}; }

// Only present keys are checked, in this order, and the first failure ends the check, so the error
// names one key. Of the numbers, only channels and mode are checked here; the rest are
// range-checked while they are written.
bool validate(const Dict& s, Error* error) {
  if (const Value& v = lookup(s, KSSettingsUpdateAdChannelsKey); !v.isAbsent()) {
    const auto n = integer(v);
    if (!n || *n < 0 || *n >= 256) return fail(error, "Invalid Advertising Channel");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateAuthKeyKey); !v.isAbsent()) {
    if (!v.bytes() || v.bytes()->size() != 16) return fail(error, "Invalid Auth Key");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneInstanceIDKey); !v.isAbsent()) {
    if (!v.bytes() || v.bytes()->size() != 6) return fail(error, "Invalid Eddystone Instance ID");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneNamespaceIDKey); !v.isAbsent()) {
    if (!v.bytes() || v.bytes()->size() != 10) return fail(error, "Invalid Eddystone Namespace ID");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateBeaconModeIDKey); !v.isAbsent()) {
    const auto n = integer(v);
    if (!n || !KSBeaconMode::isValidBeaconModeID(*n)) return fail(error, "Invalid beacon mode");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateProximityUUIDStringKey); !v.isAbsent()) {
    if (!v.string() || !platform::Uuid::parse(*v.string())) return fail(error, "Invalid proximity UUID string");
  }
  if (const Value& v = lookup(s, KSSettingsUpdateLocalNameShortKey); !v.isAbsent()) {
    // The limit counts UTF-16 units, but the record written later holds UTF-8 bytes, so twelve
    // two-byte letters pass and go out as 24 bytes.
    if (!v.string() || v.string()->empty() || utf16Length(*v.string()) > 12) {
      return fail(error, "Invalid short local name");
    }
  }
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneURLKey); !v.isAbsent()) {
    std::optional<Bytes> encoded;
    if (v.string()) encoded = KSEddystoneDefinitions::dataForNSURL(*v.string());
    if (!encoded || encoded->empty() || encoded->size() > 18) {
      return fail(error, "Eddystone URL must be valid NSURL and length must be between 1 and 18 bytes");
    }
  }
  return true;
}

}  // namespace

// Returns the framed, padded plaintext. Example with major 1 and minor 2 (a current passcode adds
// no record): the minor record is 00 04 00 02 00 02 and the major record is 00 03 00 02 00 01. The
// header is total 00 10 (12 record bytes plus 4) and count 00 02, giving 16 bytes that need no
// padding.
std::optional<Bytes> unencryptedSettingsData(const Dict& s, Error* error) {
  if (!validate(s, error)) return std::nullopt;
  Writer w;
  std::string outOfRange;  // set by a number outside its field, named in the error
  // The lambda's std::nullopt converts to the function's empty optional at each `return
  // invalid(...)`.
  auto invalid = [&](std::string_view key) {
    fail(error, outOfRange.empty() ? "Invalid setting " + std::string(key) : outOfRange);
    return std::nullopt;
  };
  // Numbers of the records below, in the beacon's order; each present one must be a number.
  // A number outside what its field holds is refused, never written wrapped (major 70000
  // would reach the beacon as 4464).
  struct NumberRecord {
    std::string_view key;
    std::uint16_t tag;
    bool wide;
    std::int64_t min;
    std::int64_t max;
  };
  constexpr std::int64_t kU8 = 0xFF;
  constexpr std::int64_t kU16 = 0xFFFF;

  const Value& authKey = lookup(s, KSSettingsUpdateAuthKeyKey);
  const Value& newPasscode = lookup(s, KSSettingsUpdateNewPasscodeKey);
  if (!newPasscode.isAbsent() && !newPasscode.string()) return invalid(KSSettingsUpdateNewPasscodeKey);
  // An auth key, already checked to be 16 bytes, wins over a new passcode; an empty new passcode
  // writes no 0x0F record.
  if (authKey.bytes()) {
    w.record(0x0F, *authKey.bytes());
  } else if (newPasscode.string() && !newPasscode.string()->empty()) {
    w.record(0x0F, KSBeaconOperation::passcodeDataFromPasscodeString(*newPasscode.string()));
  }

  std::string_view badKey;
  auto numbers = [&](std::initializer_list<NumberRecord> list) -> bool {
    for (const auto& r : list) {
      const Value& v = lookup(s, r.key);
      if (v.isAbsent()) continue;
      const auto n = integer(v);
      // integer() wraps unsigned values above INT64_MAX, so 2^64-1 would read as -1 and pass
      // measured power's -128 to 127. Such values are refused outright and reported with their
      // unsigned text.
      const bool aboveInt64 = v.kind() == Value::Kind::UInt && !v.toInt64();
      if (!n) {
        badKey = r.key;
        return false;
      }
      // Example: major 70000 stops here with "…: 70000 is outside 0 to 65535"; major 1 writes tag
      // 0x03 with 00 01.
      if (aboveInt64 || *n < r.min || *n > r.max) {
        badKey = r.key;
        outOfRange = fmt::format("Invalid setting {}: {} is outside {} to {}", r.key,
                                 aboveInt64 ? std::to_string(*v.toUInt64()) : std::to_string(*n), r.min, r.max);
        return false;
      }
      w.record(r.tag, r.wide ? u16(*n) : u8(*n));
    }
    return true;
  };

  // The three groups let numeric records interleave with the others; a failure in any group
  // discards every record written so far.
  if (!numbers({{KSSettingsUpdateSecurityTypeKey, 0x0E, false, 0, kU8},
                {KSSettingsUpdateMinorKey, 0x04, true, 0, kU16},
                {KSSettingsUpdateMajorKey, 0x03, true, 0, kU16}})) {
    return invalid(badKey);
  }
  if (const Value& v = lookup(s, KSSettingsUpdateProximityUUIDStringKey); v.string()) {
    // validate already parsed this string, so the empty Uuid fallback is not reached from here.
    const auto uuid = platform::Uuid::parse(*v.string()).value_or(platform::Uuid());
    w.record(0x05, Bytes(uuid.bytes().begin(), uuid.bytes().end()));
  }
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneNamespaceIDKey); v.bytes()) w.record(0x09, *v.bytes());
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneInstanceIDKey); v.bytes()) w.record(0x0A, *v.bytes());
  if (!numbers({{KSSettingsUpdatePrivacyDurationKey, 0x06, true, 0, kU16},
                {KSSettingsUpdateMeasuredPowerKey, 0x02, false, -128, 127},
                {KSSettingsUpdateLoudnessLevelKey, 0x00, false, 0, kU8},
                {KSSettingsUpdateTargetSpeedInMillisecondsKey, 0x01, true, 0, kU16},
                {KSSettingsUpdateBeaconModeIDKey, 0x08, false, 0, kU8}})) {
    return invalid(badKey);
  }
  if (const Value& v = lookup(s, KSSettingsUpdateLocalNameShortKey); v.string()) {
    w.record(0x1B, Bytes(v.string()->begin(), v.string()->end()));
  }
  if (const Value& v = lookup(s, KSSettingsUpdateEddystoneURLKey); v.string()) {
    // validate already encoded this string and refused a failed or empty result, so the optional
    // holds bytes.
    w.record(0x0B, *KSEddystoneDefinitions::dataForNSURL(*v.string()));
  }
  if (const Value& v = lookup(s, KSSettingsUpdateAdSchemaKey); !v.isAbsent()) {
    if (!v.bytes()) return invalid(KSSettingsUpdateAdSchemaKey);
    w.record(0x0D, *v.bytes());
  }
  if (const Value& v = lookup(s, KSSettingsUpdateAdAndBurstTableSchemaKey); !v.isAbsent()) {
    // Both tables must be bytes inside a dictionary value. The ad table goes out under 0x0D, the
    // same tag as a lone ad schema, and the burst table under 0x1D.
    const Value& ad = v[ad_schema::KSAdDataTableKey];
    const Value& burst = v[ad_schema::KSBurstDataTableKey];
    if (!v.dict() || !ad.bytes() || !burst.bytes()) return invalid(KSSettingsUpdateAdAndBurstTableSchemaKey);
    w.record(0x0D, *ad.bytes());
    w.record(0x1D, *burst.bytes());
  }
  if (!numbers({{KSSettingsUpdateAdChannelsKey, 0x1C, false, 0, kU8}, {KSSettingsUpdateVersionKey, 0x07, false, 0, kU8}})) {
    return invalid(badKey);
  }

  // The total counts the four header bytes (itself and the record count) but not the padding.
  // Example: a total of 21 pads to 32, with 11 zero bytes appended.
  const std::size_t total = w.records.size() + 4;
  const std::size_t padded = (total + 15) / 16 * 16;
  Bytes out = u16(static_cast<std::int64_t>(total));
  const Bytes count = u16(static_cast<std::int64_t>(w.count));
  out.insert(out.end(), count.begin(), count.end());
  out.insert(out.end(), w.records.begin(), w.records.end());
  // Too long to number in one-byte chunks (and for the u16 length fields).
  if (padded > kMaximumPayloadLength) {
    fail(error, settings_blob::wrongLengthMessage(out));
    return std::nullopt;
  }
  // Padding to a 16-byte multiple lets the encryption run AES-CBC with no padding of its own.
  out.resize(padded, 0x00);
  return out;
}

std::optional<Bytes> CMAC(const Bytes& message, const Bytes& key, Error* error) {
  // An empty message, a message not in whole 16-byte blocks and a key that is not 16 bytes all get
  // the same description; a crypto failure keeps the crypto error's code.
  if (message.empty() || message.size() % 16 != 0 || key.size() != 16) {
    if (error) *error = Error(std::string(KSErrorDomain), -1, "CMAC Message Length required to be multiple of 16 bytes");
    return std::nullopt;
  }
  Error cryptoError;
  auto tag = platform::crypto::aesCmac(key, message, &cryptoError);
  if (!tag) {
    if (error) *error = Error(std::string(KSErrorDomain), cryptoError.code, "Failed CMAC - tagOut AES-ECB");
    return std::nullopt;
  }
  return Bytes(tag->begin(), tag->end());
}

std::optional<KSOfflineEncryptedSettings> encryptedSettings(const Dict& settings, const Bytes& bulkKey,
                                                            const Bytes& cmacKey, const Bytes& iv, Error* error) {
  // Sizes are checked before any payload is built; the comma expression fills in the error and
  // yields an empty optional.
  if (cmacKey.size() != 16) return fail(error, "CMAC key required size 16 bytes"), std::nullopt;
  if (bulkKey.size() != 16) return fail(error, "Bulk key required size 16 bytes"), std::nullopt;
  if (iv.size() != 16) return fail(error, "Init vector required size 16 bytes"), std::nullopt;
  KSOfflineEncryptedSettings out;
  auto payload = unencryptedSettingsData(settings, error);
  if (!payload) return std::nullopt;
  out.unencrypted = std::move(*payload);
  Error cryptoError;
  // The payload is already a 16-byte multiple, so the ciphertext has the same length.
  auto ciphertext = platform::crypto::aes128CbcEncrypt(bulkKey, iv, out.unencrypted, platform::crypto::AesPadding::None,
                                                       &cryptoError);
  if (!ciphertext) {
    if (error) *error = Error(std::string(KSErrorDomain), cryptoError.code, "Failed Encrypted Settings AES-CBC");
    return std::nullopt;
  }
  out.encrypted.assign(ciphertext->begin(), ciphertext->end());
  out.initialVector = iv;
  // The MAC covers the IV followed by the ciphertext, not the plaintext, under the CMAC key rather
  // than the bulk key. Example: a 16-byte payload gives a 32-byte message.
  Bytes message = iv;
  message.insert(message.end(), out.encrypted.begin(), out.encrypted.end());
  auto mac = CMAC(message, cmacKey, error);
  if (!mac) return std::nullopt;
  out.mac = std::move(*mac);
  return out;
}

}  // namespace offline_settings
}  // namespace velmora::kestrine
