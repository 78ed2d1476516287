/*
 * Builds predicates over KSBeacon records and filters beacon lists with them. Each factory returns
 * a lambda that owns copies of its arguments and reads the beacon through its public getters each
 * time it is called, so a predicate sees the record's state at the moment of filtering. Eddystone
 * URL matching goes through hostOfURL, which checks the scheme, the path, query and fragment
 * characters and the authority against URI syntax before answering the host.
 * filteredArrayUsingPredicate applies a predicate to a list, keeping its order.
 */
#include "beacons/model/KSBeaconFilter.h"

#include "beacons/foundation/KSEnumUtilities.h"
#include "beacons/foundation/StringAdditions.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace velmora::kestrine {
namespace {

// One-element type-key lists, so the lookup below reads only the UID or only the URL
// advertisement.
constexpr std::array<std::string_view, 1> kUIDKind{KSAdDataTypeEddystoneUIDKey};
constexpr std::array<std::string_view, 1> kURLKind{KSAdDataTypeEddystoneURLKey};
// Length of the prefix compared when the whole UID string does not equal the wanted namespace.
constexpr std::size_t kNamespaceHexDigits = 20;

// Character classes of URI syntax (RFC 3986, section 2 and appendix A).
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isPathChar(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@'; }
// Needs two characters after the '%': for "a%2F" at 1 the test is 3 < 4 and holds, while for "a%2"
// it is 3 < 3 and fails.
bool isPercentEncoded(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && isHexDigit(text[at + 1]) && isHexDigit(text[at + 2]);
}

// Every character is allowed by `test` or is a whole "%XX".
template <class Test>
bool isRunOf(std::string_view text, Test test) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (!isPercentEncoded(text, i)) return false;
      // Skips the escape's two hex digits; a '%' without them fails the whole run.
      i += 2;
    } else if (!test(text[i])) {
      return false;
    }
  }
  return true;
}

// Only called on characters already checked as hex digits; OR-ing 0x20 folds upper case to lower,
// so 'F' gives 15.
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// A host as compared: an escaped unreserved character is the character itself; other
// escapes stay as written.
std::string decodeUnreserved(std::string_view host) {
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // Safe to read two ahead because the host passed isRunOf, so each '%' has two hex digits.
      // "ex%61mple" becomes "example", while "a%2Fb" keeps "%2F" because '/' is not unreserved.
      const char decoded = static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]));
      if (isUnreserved(decoded)) {
        out.push_back(decoded);
      } else {
        out.append(host.substr(i, 3));
      }
      i += 2;
    } else {
      out.push_back(host[i]);
    }
  }
  return out;
}

// The inside of "[...]": an IPv6 address, or "v" HEXDIG+ "." followed by the future form's
// characters.
bool isIPLiteral(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
    const auto dot = text.find('.');
    // A dot at 1 would leave no hex digit after the 'v', and a dot at the end would leave nothing
    // after it.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
    for (char c : text.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    for (char c : text.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
    }
    return true;
  }
  // Text this long cannot be a textual IPv6 address, so it is rejected before inet_pton, which
  // answers 1 only for a valid one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

template <class Test>
bool anyCategory(const KSBeacon& beacon, Test test) {
  // An absent category list matches nothing, and null entries are skipped. Reading categories()
  // here counts as lending the record's parts, as the header describes.
  auto categories = beacon.categories();
  if (!categories) return false;
  for (const auto& category : *categories) {
    if (category && test(*category)) return true;
  }
  return false;
}

bool nonEmptyEqual(const std::optional<std::map<std::string, std::string>>& values, const std::string& key,
                   const std::string& value) {
  if (!values) return false;
  auto it = values->find(key);
  // An empty stored value never matches, even when the wanted value is empty too.
  return it != values->end() && !it->second.empty() && it->second == value;
}

}  // namespace

KSBeaconPredicate KSBeaconFilter::predicateForProximity(std::uint64_t proximity) {
  // Which proximities count as inside the given one is decided by KSEnumUtilities.
  return [proximity](const KSBeacon& b) { return KSEnumUtilities::isProximityInsideOfProximity(b.proximity(), proximity); };
}

KSBeaconPredicate KSBeaconFilter::predicateForAccuracyRangeFrom(double from, double to) {
  return [from, to](const KSBeacon& b) {
    double accuracy = b.accuracy();
    // Both ends are inclusive. Accuracy is -1.0 before any estimate, so a range starting at 0
    // leaves out beacons not yet estimated.
    return from <= accuracy && accuracy <= to;
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForCategoryNamed(std::string name) {
  return [name = std::move(name)](const KSBeacon& b) {
    // Exact, case-sensitive comparison of category names.
    return anyCategory(b, [&](const KSCategory& c) { return c.name() == name; });
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForCustomValueKey(std::string key) {
  return [key = std::move(key)](const KSBeacon& b) {
    auto values = b.customValueForKey();
    // The key being present is enough, whatever its value.
    return values && values->contains(key);
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForCustomValueKey(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](const KSBeacon& b) {
    return nonEmptyEqual(b.customValueForKey(), key, value);
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForCategoryWithCustomValueKey(std::string key) {
  return [key = std::move(key)](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) {
      auto values = c.customValueForKey();
      return values && values->contains(key);
    });
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForCategoryWithCustomValueKey(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) { return nonEmptyEqual(c.customValueForKey(), key, value); });
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForIsEddystone() {
  // isEddystone counts only UID or URL frames, so a beacon seen only by telemetry fails.
  return [](const KSBeacon& b) { return b.isEddystone(); };
}
KSBeaconPredicate KSBeaconFilter::predicateForHasDiscoveredEddystoneUIDFrame() {
  return [](const KSBeacon& b) { return b.hasDiscoveredEddystoneUIDFrame(); };
}
KSBeaconPredicate KSBeaconFilter::predicateForHasDiscoveredEddystoneURLFrame() {
  return [](const KSBeacon& b) { return b.hasDiscoveredEddystoneURLFrame(); };
}
KSBeaconPredicate KSBeaconFilter::predicateForIsIBeacon() {
  return [](const KSBeacon& b) { return b.isIBeacon(); };
}
KSBeaconPredicate KSBeaconFilter::predicateForIsKestrine() {
  return [](const KSBeacon& b) { return b.isKestrine(); };
}

KSBeaconPredicate KSBeaconFilter::predicateForEddystoneWithNamespaceID(std::string namespaceID) {
  return [namespaceID = std::move(namespaceID)](const KSBeacon& b) {
    if (!b.hasDiscoveredEddystoneUIDFrame()) return false;
    auto uid = b.objectFromLatestAdDataForKey(KSAdDataEddystoneUIDStringKey, kUIDKind);
    const auto* text = uid.string();
    if (!text) return false;
    if (string_additions::isEqualIgnoringCase(*text, namespaceID)) return true;
    // "0123456789abcdef0123" matches the longer UID string "0123456789ABCDEF0123000000000001",
    // because its first 20 characters are equal ignoring case.
    return text->size() > kNamespaceHexDigits &&
           string_additions::isEqualIgnoringCase(std::string_view(*text).substr(0, kNamespaceHexDigits), namespaceID);
  };
}

KSBeaconPredicate KSBeaconFilter::predicateForEddystoneWithURLDomain(std::string domain) {
  return [domain = std::move(domain)](const KSBeacon& b) {
    if (!b.hasDiscoveredEddystoneURLFrame()) return false;
    auto url = b.objectFromLatestAdDataForKey(KSAdDataEddystoneURLStringKey, kURLKind);
    const auto* text = url.string();
    if (!text) return false;
    auto host = hostOfURL(*text);
    return host && string_additions::isEqualIgnoringCase(*host, domain);
  };
}

std::optional<std::string> KSBeaconFilter::hostOfURL(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" for a URL with an authority.
  const auto colon = url.find(':');
  // The scheme must be non-empty and start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // Only URLs with an authority qualify, so "mailto:a@b" answers nothing.
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::string_view afterSlashes = url.substr(colon + 3);
  const auto authorityEnd = afterSlashes.find_first_of("/?#");
  std::string_view authority = afterSlashes.substr(0, authorityEnd);
  // Path, query and fragment: nothing but their own characters, so that text which only
  // looks like a URL (a backslash, a blank, a stray "%") is not read as one.
  if (authorityEnd != std::string_view::npos) {
    const std::string_view rest = afterSlashes.substr(authorityEnd);
    bool inFragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '#') {
        // A second '#' is rejected, because the fragment cannot contain one.
        if (inFragment) return std::nullopt;
        inFragment = true;
        continue;
      }
      if (c == '%') {
        if (!isPercentEncoded(rest, i)) return std::nullopt;
        i += 2;
        continue;
      }
      if (!isPathChar(c) && c != '/' && c != '?') return std::nullopt;
    }
  }

  // authority = [ userinfo "@" ] host [ ":" port ]; "@" cannot appear in userinfo.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!isRunOf(userinfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) {
      return std::nullopt;
    }
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host answered is the inside of the brackets, without them.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    // After ']' only a ':' and a port may follow.
    if (!after.empty() && after[0] != ':') return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    if (!isIPLiteral(host)) return std::nullopt;
  } else {
    const auto portColon = authority.find(':');
    // The first ':' splits host from port; a second colon leaves a non-digit in the port and fails
    // below.
    host = authority.substr(0, portColon);
    port = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon + 1);
    if (!isRunOf(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); })) return std::nullopt;
  }
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return decodeUnreserved(host);
}

std::vector<std::shared_ptr<KSBeacon>> KSBeaconFilter::filteredArrayUsingPredicate(
    const std::vector<std::shared_ptr<KSBeacon>>& beacons, const KSBeaconPredicate& predicate) {
  std::vector<std::shared_ptr<KSBeacon>> out;
  for (const auto& b : beacons) {
    // Null beacons are always dropped; an empty predicate keeps every other beacon.
    if (b && (!predicate || predicate(*b))) out.push_back(b);
  }
  return out;
}

}  // namespace velmora::kestrine
