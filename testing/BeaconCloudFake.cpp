/*
 * A loopback HTTP fake of the beacon cloud: a fixed route table decides which requests it knows,
 * and every setup call checks its path against that table before storing data, replies, faults or
 * downloads under the path's canonical key. handle() runs on the server's threads for each
 * request. It parses the target, logs the request, and copies everything it needs out of the
 * shared state in one locked step, where it may also wait on a Hold fault. It then builds the
 * reply outside the lock, choosing its answer in a fixed order of precedence, and lets a matching
 * fault reshape that reply at the end. One mutex guards all state shared between the test thread
 * and the server threads.
 */
#include "testing/BeaconCloudFake.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "platform/core/Json.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Aes.h"
#include "platform/crypto/Cmac.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimEncryptedSettingsSink.h"
#include "platform/sim/SimLoginResponder.h"
#include "platform/core/AsciiText.h"

namespace velmora::testing {

namespace {

using Reply = LoopbackHttpServer::Reply;

// The value 0 to 15 of one hex digit of either case, or -1 so the caller can keep a malformed
// escape as it stands.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a malformed one is kept as it stands.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the '%': "a%2Fb" gives "a/b", while "a%2" and "%G1" are
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits just consumed; the loop's own increment then moves past the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Splits on '/' before decoding, so an escaped "/" stays inside its segment. Empty pieces are
// dropped: "/api//beacons/" and "api/beacons" both give {"api", "beacons"}, and "" or "/" gives no
// segments.
std::vector<std::string> splitSegments(std::string_view path, bool decode) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) out.push_back(decode ? percentDecode(piece) : std::string(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The whole text must be a decimal number: "", "12x", "-1" and a value above 64 bits all give
// nullopt.
std::optional<std::uint64_t> parseUnsigned(const std::string& text) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A body that fails to serialise goes out as "{}" with the given status.
Reply jsonReply(int status, const platform::Value& body) {
  Reply reply;
  reply.status = status;
  reply.body = platform::json::write(body).value_or("{}");
  return reply;
}

using Kind = BeaconCloudFake::RouteKind;

}  // namespace

// Header names compare without regard to ASCII case, and the first header of that name wins.
std::optional<std::string> BeaconCloudFake::LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::equalsIgnoringAsciiCase(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// match() takes the first route that fits in this order, so a literal route must sit above a
// wildcard route of the same method and length to be reachable. The table is built once and shared
// by all instances and threads.
const std::vector<BeaconCloudFake::Route>& BeaconCloudFake::routes() {
  // Literal segments before wildcards where both could match ("sites/nearby", "sites/{}").
  static const std::vector<Route> table = {
      // Account
      {"GET", true, {"apps", "{}"}, Kind::Record},
      {"GET", true, {"account", "verifycredentials"}, Kind::Record},
      {"GET", false, {"platformtypes"}, Kind::PlainList},
      {"GET", false, {"beaconloudnesses"}, Kind::PlainList},
      {"GET", false, {"targetspeeds"}, Kind::PlainList},
      {"GET", false, {"siteaccesstypes"}, Kind::PlainList},
      {"GET", false, {"beaconmodes"}, Kind::PlainList},
      // Sync lists
      {"GET", false, {"beacons"}, Kind::PagedList},
      {"GET", false, {"beacons", "nearby"}, Kind::PagedList},
      {"GET", false, {"beacons", "{}", "nearby"}, Kind::PagedList},
      {"GET", false, {"sites"}, Kind::PagedList},
      {"GET", false, {"sites", "nearby"}, Kind::PagedList},
      {"GET", false, {"sites", "{}", "beacons"}, Kind::PagedList},
      {"GET", false, {"apps", "{}", "beaconRegions"}, Kind::PagedList},
      // Single records
      {"GET", false, {"beacons", "{}"}, Kind::Record},
      {"GET", false, {"sites", "{}"}, Kind::Record},
      {"GET", false, {"beacons", "{}", "versions"}, Kind::PagedList},
      {"GET", false, {"beacons", "{}", "versions", "{}"}, Kind::Record},
      {"GET", false, {"beacons", "{}", "targetspeeds"}, Kind::PlainList},
      {"GET", false, {"beacons", "{}", "beaconModes"}, Kind::PlainList},
      {"GET", false, {"beacons", "{}", "beaconLoudnesses"}, Kind::PlainList},
      {"GET", false, {"beacons", "{}", "milk"}, Kind::Milk},
      {"GET", false, {"apps", "{}", "requestapptoken"}, Kind::Record},
      {"GET", false, {"teams"}, Kind::PagedList},
      {"GET", false, {"teams", "{}", "apps"}, Kind::PagedList},
      {"GET", false, {"teams", "{}", "beacons"}, Kind::PagedList},
      {"GET", false, {"teams", "{}", "teammates"}, Kind::PagedList},
      {"GET", false, {"teams", "{}", "sites"}, Kind::PagedList},
      {"GET", false, {"teams", "{}", "teaminvites"}, Kind::PlainList},
      {"GET", false, {"categories"}, Kind::PagedList},
      // Posts and record writes
      {"POST", false, {"beaconvisits"}, Kind::Write},
      {"POST", false, {"events"}, Kind::Write},
      {"POST", false, {"beacontransfer"}, Kind::Write},
      {"POST", false, {"sites"}, Kind::Write},
      {"POST", false, {"teams"}, Kind::Write},
      {"POST", false, {"apps"}, Kind::Write},
      {"POST", false, {"categories"}, Kind::Write},
      {"POST", false, {"teaminvites"}, Kind::Write},
      {"PUT", false, {"beacons", "{}"}, Kind::Write},
      {"PUT", false, {"beacons", "{}", "versions", "{}", "confirm"}, Kind::Write},
      {"PUT", false, {"beacons", "{}", "versions", "confirm"}, Kind::Write},
      {"PUT", false, {"teams", "{}", "sites", "{}"}, Kind::Write},
      {"PUT", false, {"teams", "{}"}, Kind::Write},
      {"PUT", false, {"apps", "{}"}, Kind::Write},
      {"PUT", false, {"categories", "{}"}, Kind::Write},
      {"DELETE", false, {"sites", "{}"}, Kind::Write},
      {"DELETE", false, {"teams", "{}"}, Kind::Write},
      {"DELETE", false, {"apps", "{}"}, Kind::Write},
      {"DELETE", false, {"categories", "{}"}, Kind::Write},
      {"GET", false, {"beacons", "{}", "versions", "latest", "settings"}, Kind::Settings},
      // Firmware: records, images, future settings and the confirmation
      {"GET", false, {"beacons", "{}", "firmware", "{}"}, Kind::Record},
      {"GET", false, {"beaconModels", "{}", "firmware", "{}"}, Kind::Record},
      {"GET", false, {"beacons", "{}", "firmware", "{}", "ota"}, Kind::Download},
      {"GET", false, {"beacons", "{}", "firmware", "{}", "hex"}, Kind::Download},
      {"GET", false, {"beacons", "{}", "versions", "{}", "futuresettings"}, Kind::Record},
      {"PUT", false, {"beacons", "{}", "firmware", "{}", "confirm"}, Kind::Write},
  };
  return table;
}

// Requests the server does not answer itself come to handle(), which uses this object's tables, so
// the server must be gone before the fake is.
BeaconCloudFake::BeaconCloudFake() : server_(std::make_unique<LoopbackHttpServer>()) {
  server_->setFallbackHandler([this](const LoopbackHttpServer::RecordedRequest& request) { return handle(request); });
}

BeaconCloudFake::~BeaconCloudFake() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Waking the handlers held by a Hold fault lets them return; without this the server's threads
  // could wait on released_ forever while the server is torn down.
  released_.notify_all();
  // The server's threads call handle(): stop them before the tables go.
  server_.reset();
}

std::string BeaconCloudFake::baseUrl() const { return server_->baseUrl() + "/api/"; }
std::string BeaconCloudFake::rootUrl() const { return server_->baseUrl(); }

// A relative {"beacons", "AB:CD"} gives "/api/beacons/AB:CD"; an absolute {"apps", "T"} gives
// "/apps/T". The same key is built for setup calls, lookups and the log's path, so they meet.
std::string BeaconCloudFake::keyFor(bool absolute, const std::vector<std::string>& segments) {
  std::string key = absolute ? "" : "/api";
  for (const auto& s : segments) key += "/" + s;
  return key;
}

// A linear scan of routes() in table order. The method must match exactly, with no case folding,
// and a pattern matches only when it has as many segments, each either "{}" or equal to the
// decoded segment.
const BeaconCloudFake::Route* BeaconCloudFake::match(std::string_view method, bool absolute,
                                                     const std::vector<std::string>& segments) {
  for (const auto& route : routes()) {
    if (route.method != method || route.absolute != absolute || route.pattern.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      ok = route.pattern[i] == "{}" || route.pattern[i] == segments[i];
    }
    if (ok) return &route;
  }
  return nullptr;
}

// A leading '/' marks a path from the root; "beacons/X" is below "/api/". An empty path is
// relative with no segments and matches no route.
std::pair<bool, std::vector<std::string>> BeaconCloudFake::split(std::string_view clientPath) {
  bool absolute = !clientPath.empty() && clientPath.front() == '/';
  return {absolute, splitSegments(clientPath, true)};
}

// Only a GET route of kind Record or Settings accepts a record. Any earlier data at that key is
// replaced, and its list is emptied. Data put on the settings route takes precedence over the
// generated blob in handle().
void BeaconCloudFake::putRecord(std::string_view path, std::string key, platform::Value object) {
  auto [absolute, segments] = split(path);
  const Route* route = match("GET", absolute, segments);
  if (!route || (route->kind != Kind::Record && route->kind != Kind::Settings)) {
    throw std::invalid_argument("no record route: " + std::string(path));
  }
  std::lock_guard lock(mutex_);
  data_[keyFor(absolute, segments)] = Data{std::move(key), std::move(object), {}};
}

// Only a GET route of kind PagedList or PlainList accepts a list. It replaces earlier data at the
// key and clears its object.
void BeaconCloudFake::putList(std::string_view path, std::string key, platform::Array items) {
  auto [absolute, segments] = split(path);
  const Route* route = match("GET", absolute, segments);
  if (!route || (route->kind != Kind::PagedList && route->kind != Kind::PlainList)) {
    throw std::invalid_argument("no list route: " + std::string(path));
  }
  std::lock_guard lock(mutex_);
  data_[keyFor(absolute, segments)] = Data{std::move(key), {}, std::move(items)};
}

// No route check; a path with nothing stored is ignored.
void BeaconCloudFake::removeData(std::string_view path) {
  auto [absolute, segments] = split(path);
  std::lock_guard lock(mutex_);
  data_.erase(keyFor(absolute, segments));
}

// When set, this size overrides the request's "perPage" in handle(); a size of 0 falls back to 100
// there.
void BeaconCloudFake::setServerPerPage(std::optional<std::uint64_t> perPage) {
  std::lock_guard lock(mutex_);
  serverPerPage_ = perPage;
}

// Headers accumulate and duplicates are kept; nothing here removes one.
void BeaconCloudFake::addReplyHeader(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  replyHeaders_.emplace_back(std::move(name), std::move(value));
}

// Keyed as method, space, canonical key (e.g. "PUT /api/beacons/X"). The route must exist for that
// method, but handle() only reads the reply on Write and Milk routes.
void BeaconCloudFake::setWriteReply(std::string_view method, std::string_view path, int status, platform::Value body) {
  auto [absolute, segments] = split(path);
  if (!match(method, absolute, segments)) throw std::invalid_argument("no route: " + std::string(path));
  std::lock_guard lock(mutex_);
  writeReplies_[std::string(method) + " " + keyFor(absolute, segments)] = WriteReply{status, std::move(body)};
}

// Replaces any earlier fault for the same method and path. The stored copy's `times` counts down
// as requests hit it.
void BeaconCloudFake::setFault(std::string_view method, std::string_view path, Fault fault) {
  auto [absolute, segments] = split(path);
  if (!match(method, absolute, segments)) throw std::invalid_argument("no route: " + std::string(path));
  std::lock_guard lock(mutex_);
  faults_[std::string(method) + " " + keyFor(absolute, segments)] = std::move(fault);
}

// Held requests stay held; only releaseHeld() or destruction lets them go.
void BeaconCloudFake::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Only a Download route accepts a body; an earlier body at the key is replaced.
void BeaconCloudFake::putDownload(std::string_view path, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  auto [absolute, segments] = split(path);
  const Route* route = match("GET", absolute, segments);
  if (!route || route->kind != Kind::Download) throw std::invalid_argument("no download route: " + std::string(path));
  std::lock_guard lock(mutex_);
  downloads_[keyFor(absolute, segments)] = DownloadBody{std::move(body), std::move(headers)};
}

void BeaconCloudFake::setLoginSecret(platform::Bytes secret) {
  std::lock_guard lock(mutex_);
  loginSecret_ = std::move(secret);
}

void BeaconCloudFake::setSettingsSecret(platform::Bytes secret) {
  std::lock_guard lock(mutex_);
  settingsSecret_ = std::move(secret);
}

// Rounds up to whole 16-byte blocks: 17 bytes become 32, 16 stay 16, and an empty payload stays
// empty.
void BeaconCloudFake::setSettingsPayload(platform::Bytes payload) {
  payload.resize((payload.size() + 15) / 16 * 16, 0x00);
  std::lock_guard lock(mutex_);
  settingsPayload_ = std::move(payload);
}

// Returns a copy taken under the lock, since server threads rewrite the map on each settings
// request.
std::optional<platform::Bytes> BeaconCloudFake::issuedSettingsMac(const std::string& beaconID) const {
  std::lock_guard lock(mutex_);
  auto it = issuedMacs_.find(beaconID);
  if (it == issuedMacs_.end()) return std::nullopt;
  return it->second;
}

// A copy, so the caller can read it while server threads keep appending.
std::vector<platform::Bytes> BeaconCloudFake::statusReports() const {
  std::lock_guard lock(mutex_);
  return statusReports_;
}

// A generation counter. Each held handler waits for the counter to move past the value it saw, so
// one call frees every request held at that moment, while later ones wait for the next call.
void BeaconCloudFake::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

std::vector<BeaconCloudFake::LoggedRequest> BeaconCloudFake::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Compares the canonical key with each logged path, so the query is ignored; the method must match
// exactly.
std::size_t BeaconCloudFake::hits(std::string_view method, std::string_view path) const {
  auto [absolute, segments] = split(path);
  std::string wanted = keyFor(absolute, segments);
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == wanted;
  }));
}

// Clears both this log and the server's own record of requests.
void BeaconCloudFake::clearLog() {
  {
    std::lock_guard lock(mutex_);
    log_.clear();  // keeps its room: the next hour fills it again
  }
  server_->clearRequests();
}

LoopbackHttpServer::Reply BeaconCloudFake::handle(const LoopbackHttpServer::RecordedRequest& request) {
  LoggedRequest entry;
  entry.method = request.method;
  entry.rawTarget = request.target;
  entry.headers = request.headers;
  entry.body = request.body;
  // The query is split on '&' and each name and value decoded; a name without '=' gets "", and a
  // repeated name keeps its last value ("a=1&a=2" gives "2").
  std::string_view target = request.target;
  std::string_view rawPath = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      auto amp = query.find('&', start);
      auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        std::string name = percentDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
        entry.query[name] = value;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // A first segment "api" marks an API route and is removed from the segments. Anything else,
  // including the root "/" (no segments, so no route), is absolute.
  std::vector<std::string> all = splitSegments(rawPath, true);
  entry.path.clear();
  for (const auto& s : all) entry.path += "/" + s;
  if (entry.path.empty()) entry.path = "/";
  bool absolute = all.empty() || all.front() != "api";
  entry.segments = absolute ? all : std::vector<std::string>(all.begin() + 1, all.end());
  // json stays Absent for an empty body or one that does not parse.
  if (!entry.body.empty()) {
    if (auto parsed = platform::json::parse(entry.body)) entry.json = std::move(*parsed);
  }

  const Route* route = match(entry.method, absolute, entry.segments);
  const std::string key = keyFor(absolute, entry.segments);
  std::optional<std::uint64_t> page;
  // An unparsable "page" leaves this unset, which later counts as page 1.
  if (auto it = entry.query.find("page"); it != entry.query.end()) page = parseUnsigned(it->second);

  std::optional<Fault> fault;
  std::optional<Data> data;
  std::optional<WriteReply> writeReply;
  std::optional<DownloadBody> download;
  std::optional<std::uint64_t> serverPerPage;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  platform::Bytes loginSecret;
  std::optional<platform::Bytes> settingsBlob;
  bool resultRefused = false;
  {
    // One critical section: the request is logged first, so a test sees a held request arrive, and
    // then all state the reply needs is copied into locals.
    std::unique_lock lock(mutex_);
    log_.push_back(entry);
    loginSecret = loginSecret_;
    // Among the table's routes, only PUT "beacons/{}/versions/confirm" is a Write of four segments
    // ending in "confirm". Line breaks are dropped before decoding, and a status that fails to
    // decode is recorded as empty bytes.
    if (route && route->kind == Kind::Write && entry.segments.size() == 4 && entry.segments[3] == "confirm") {
      std::string text = entry.query.count("status") ? entry.query.at("status") : "";
      std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
      statusReports_.push_back(platform::crypto::base64Decode(text).value_or(platform::Bytes{}));
      // A settings result must answer the blob the beacon was given.
      auto issued = issuedMacs_.find(entry.segments[1]);
      // Refusal needs both a blob issued to this beacon id and a 16-byte status; any other status
      // length is answered as a plain write.
      if (issued != issuedMacs_.end() && statusReports_.back().size() == 16) {
        resultRefused = statusReports_.back() !=
                        platform::sim::SimEncryptedSettingsSink::resultFor(settingsSecret_, issued->second);
      }
    }
    // A blob is made only when no data was put at this key and the secret is 16 bytes. Each
    // request makes a new blob and overwrites the beacon's issued MAC. If encryption or the MAC
    // fails, nothing is issued and the reply is 404.
    if (route && route->kind == Kind::Settings && !data_.count(key) && settingsSecret_.size() == 16) {
      const std::string status = entry.query.count("status") ? entry.query.at("status") : "";
      const auto iv = platform::crypto::digest(platform::crypto::DigestAlgorithm::MD5, status);
      const auto ciphertext = platform::crypto::aes128CbcEncrypt(settingsSecret_, iv, settingsPayload_);
      platform::Bytes blob(iv.begin(), iv.end());
      if (ciphertext) blob.insert(blob.end(), ciphertext->begin(), ciphertext->end());
      const auto mac = platform::crypto::aesCmac(settingsSecret_, blob);
      if (ciphertext && mac) {
        blob.insert(blob.end(), mac->begin(), mac->end());
        issuedMacs_[entry.segments[1]] = platform::Bytes(mac->begin(), mac->end());
        settingsBlob = std::move(blob);
      }
    }
    // A fault applies when its page (an absent "page" counts as 1) and body text match and `times`
    // is not 0. A positive count drops by one per hit; a negative count never runs out.
    if (auto it = faults_.find(entry.method + " " + key); it != faults_.end()) {
      Fault& f = it->second;
      const bool pageMatches = !f.page || f.page == page.value_or(1);
      const bool bodyMatches = !f.bodyContains || entry.body.find(*f.bodyContains) != std::string::npos;
      if (pageMatches && bodyMatches && f.times != 0) {
        fault = f;
        if (f.times > 0) --f.times;
      }
    }
    if (auto it = data_.find(key); it != data_.end()) data = it->second;
    if (auto it = downloads_.find(key); it != downloads_.end()) download = it->second;
    if (auto it = writeReplies_.find(entry.method + " " + key); it != writeReplies_.end()) writeReply = it->second;
    serverPerPage = serverPerPage_;
    extraHeaders = replyHeaders_;
    // Waits for releaseHeld() to bump the counter past this ticket, or for the destructor to set
    // closing_; the wait gives up the mutex meanwhile.
    if (fault && fault->kind == Fault::Kind::Hold) {
      const std::uint64_t ticket = releases_;
      released_.wait(lock, [&] { return releases_ != ticket || closing_; });
    }
  }

  // Answers in order of precedence: unknown route, fault status, refused settings result,
  // settings, milk, download, write, missing data, record, list. For example, a fault with status
  // 503 hides a reply set with setWriteReply.
  Reply reply;
  if (!route) {
    reply = jsonReply(404, platform::Value::makeDict({{"error", "no such route"}}));
  } else if (fault && fault->status != 0) {
    reply = jsonReply(fault->status, platform::Value::makeDict({{"error", "scripted failure"}}));
  } else if (resultRefused) {
    reply = jsonReply(400, platform::Value::makeDict({{"error", "settings result does not match"}}));
  } else if (route->kind == Kind::Settings && !data) {
    if (settingsBlob) {
      reply = jsonReply(200, platform::Value::makeDict({{"settings", platform::crypto::base64Encode(*settingsBlob)}}));
    } else {
      reply = jsonReply(404, platform::Value::makeDict({{"error", "no settings for this beacon"}}));
    }
  } else if (route->kind == Kind::Milk && writeReply) {
    reply = jsonReply(writeReply->status, writeReply->body);
  } else if (route->kind == Kind::Milk) {
    auto water = platform::crypto::base64Decode(entry.query.count("water") ? entry.query.at("water") : "");
    // A missing login secret answers 404 before the "water" value is checked.
    if (loginSecret.empty()) {
      reply = jsonReply(404, platform::Value::makeDict({{"error", "no milk for this beacon"}}));
    } else if (!water) {
      reply = jsonReply(400, platform::Value::makeDict({{"error", "water is not base64"}}));
    } else {
      const auto milk = platform::sim::SimLoginResponder::cloudAnswer(loginSecret, *water);
      reply = jsonReply(200, platform::Value::makeDict({{"milk", platform::crypto::base64Encode(milk)}}));
    }
  } else if (route->kind == Kind::Download) {
    if (!download) {
      reply = jsonReply(404, platform::Value::makeDict({{"error", "no such firmware image"}}));
    } else {
      reply.status = 200;
      reply.body = download->body;
      reply.headers.emplace_back("Content-Type", "application/octet-stream");
      for (const auto& h : download->headers) reply.headers.push_back(h);
    }
  } else if (route->kind == Kind::Write) {
    if (writeReply) {
      reply = jsonReply(writeReply->status, writeReply->body);
    } else {
      // Echoes the parsed body; a DELETE, or a body that is empty or not JSON, gets {}.
      reply = jsonReply(200, entry.method == "DELETE" || entry.json.isAbsent() ? platform::Value(platform::Dict{})
                                                                               : entry.json);
    }
  } else if (!data) {
    reply = jsonReply(404, platform::Value::makeDict({{"error", "not found"}}));
  } else if (route->kind == Kind::Record || route->kind == Kind::Settings) {
    platform::Value body;
    body.set(data->key, data->object);
    reply = jsonReply(200, body);
  } else {
    platform::Array items = data->items;
    platform::Value body;
    // Page size: the request's "perPage" (100 when absent or unparsable), then the server's choice
    // over it, and 100 for 0. With 250 items and a size of 100, page 3 holds items 200 to 249 and
    // pageCount is 3; page 4 is empty, page 0 counts as page 1, and an empty list has pageCount 0.
    if (route->kind == Kind::PagedList) {
      std::uint64_t perPage = 100;
      if (auto it = entry.query.find("perPage"); it != entry.query.end()) perPage = parseUnsigned(it->second).value_or(100);
      if (serverPerPage) perPage = *serverPerPage;
      if (perPage == 0) perPage = 100;
      const std::uint64_t n = items.size();
      const std::uint64_t pageCount = (n + perPage - 1) / perPage;
      const std::uint64_t p = std::max<std::uint64_t>(page.value_or(1), 1);
      platform::Array slice;
      for (std::uint64_t i = (p - 1) * perPage; i < n && i < p * perPage; ++i) slice.push_back(items[i]);
      items = std::move(slice);
      if (!(fault && fault->kind == Fault::Kind::NoPagination)) {
        body.set("pagination", platform::Value::makeDict({{"pageCount", pageCount},
                                                           {"objectCount", n},
                                                           {"perPage", perPage}}));
      }
    }
    // These two faults also hit plain lists, which carry no pagination.
    if (fault && fault->kind == Fault::Kind::BadItem && !items.empty()) items.front() = "malformed record";
    if (fault && fault->kind == Fault::Kind::EmptyPage) items.clear();
    body.set(data->key, platform::Value(std::move(items)));
    reply = jsonReply(200, body);
  }

  // Fault shaping applies to every reply, 404s included. WrongContentType and Garbage overwrite
  // the status and body, and a fault's `json` is applied after them, so it wins.
  if (fault) {
    if (fault->retryAfter) reply.headers.emplace_back("Retry-After", *fault->retryAfter);
    reply.delay = fault->delay;
    reply.trickleBytes = fault->trickleBytes;
    reply.trickleInterval = fault->trickleInterval;
    switch (fault->kind) {
      case Fault::Kind::Stall: reply.mode = Reply::Mode::Stall; break;
      case Fault::Kind::Close: reply.mode = Reply::Mode::Close; break;
      case Fault::Kind::Reset: reply.mode = Reply::Mode::Reset; break;
      case Fault::Kind::Truncate: reply.mode = Reply::Mode::Truncate; break;
      case Fault::Kind::WrongContentType:
        reply.status = 200;
        reply.headers.emplace_back("Content-Type", "text/html");
        reply.body = "<html><body>Service page</body></html>";
        break;
      case Fault::Kind::Garbage:
        reply.status = 200;
        reply.body = "{\"pagination\": <<garbage";
        break;
      case Fault::Kind::None:
      case Fault::Kind::Hold:
      case Fault::Kind::NoPagination:
      case Fault::Kind::BadItem:
      case Fault::Kind::EmptyPage:
        break;
    }
    if (fault->json) {
      reply.status = 200;
      reply.body = *fault->json;
    }
  }
  // The headers from addReplyHeader go last, on every reply, fault replies included.
  for (auto& header : extraHeaders) reply.headers.push_back(std::move(header));
  return reply;
}

}  // namespace velmora::testing
