// Credentials a session sends on every request (its HTTPAdditionalHeaders) and credentials a
// request carries itself: neither is answered from a reply fetched with other credentials,
// in memory, on disk or in a later process's cache, and neither follows a redirect to
// another origin. Real HTTPS servers on the loopback, trusted through a test CA.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackTlsServer.h"
#include "testing/TempDir.h"
#include "testing/TestCertificates.h"

namespace velmora::platform::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LoopbackTlsServer;
using velmora::testing::TestCertificates;

// The value of a header in a raw request head, when it is there.
std::optional<std::string> headerIn(const std::string& head, const std::string& name) {
  const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(head, match, line)) return std::nullopt;
  return match[1].str();
}

std::string httpReply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class URLSessionCredentialsTest : public ::testing::Test {
 protected:
  TestCertificates certs = TestCertificates::make();
  velmora::testing::TempDir dir;
  std::string caFile = writeCa();
  std::shared_ptr<dispatch::ThreadScheduler> scheduler = std::make_shared<dispatch::ThreadScheduler>();
  std::shared_ptr<dispatch::Queue> queue = scheduler->makeSerialQueue("test.credentials");

  std::string writeCa() {
    const auto path = dir.path() / "ca.pem";
    std::ofstream(path) << TestCertificates::toPem(certs.ca);
    return path.string();
  }
  std::unique_ptr<LoopbackTlsServer> server() {
    return std::make_unique<LoopbackTlsServer>(std::vector<std::vector<std::uint8_t>>{certs.leaf, certs.ca},
                                               certs.leafKeyPem);
  }
  // A session as the app makes one for a signed-in account: its token rides on every request.
  std::shared_ptr<URLSession> sessionWithToken(const std::string& token, std::shared_ptr<URLCache> cache) {
    return URLSession::create({.callbackQueue = queue,
                               .caFile = caFile,
                               .urlCache = std::move(cache),
                               .HTTPAdditionalHeaders = {{"Authorization", "Bearer " + token}}});
  }
  static std::string bodyOf(const URLSessionReply& reply) {
    EXPECT_FALSE(reply.error) << reply.error->code << " " << reply.error->localizedDescription;
    return reply.data.value_or("");
  }
};

TEST_F(URLSessionCredentialsTest, AReplyFetchedWithOneTokenIsNeverServedToAnother) {
  auto tls = server();
  // The server answers each token with its own account's settings, fresh for ten minutes.
  tls->setReplyMaker([](const std::string& head) {
    const std::string who = headerIn(head, "Authorization").value_or("nobody");
    return httpReply("200 OK", "Cache-Control: max-age=600\r\n", "settings of " + who);
  });
  const std::string url = tls->baseUrl() + "/settings";
  const auto cacheDir = dir.path() / "URLCache";

  {
    auto cache = std::make_shared<URLCache>(1 << 20, 1 << 20, cacheDir);
    auto alice = sessionWithToken("alice", cache);
    auto bob = sessionWithToken("bob", cache);
    EXPECT_EQ(bodyOf(alice->sendSynchronousRequest({.url = url})), "settings of Bearer alice");
    EXPECT_EQ(bodyOf(bob->sendSynchronousRequest({.url = url})), "settings of Bearer bob");
    EXPECT_EQ(tls->requestsReceived(), 2u);
    // Each account's reply is then served from memory, to that account only.
    EXPECT_EQ(bodyOf(alice->sendSynchronousRequest({.url = url})), "settings of Bearer alice");
    EXPECT_EQ(bodyOf(bob->sendSynchronousRequest({.url = url})), "settings of Bearer bob");
    EXPECT_EQ(tls->requestsReceived(), 2u);
    // A token the request carries itself wins over the session's, for the key as on the wire.
    URLRequest carol{.url = url, .headers = {{"Authorization", "Bearer carol"}}};
    EXPECT_EQ(bodyOf(alice->sendSynchronousRequest(carol)), "settings of Bearer carol");
    EXPECT_EQ(tls->requestsReceived(), 3u);
  }

  // The next process finds the replies on disk: alice's goes to alice without a request,
  // a new account asks the server.
  auto cache = std::make_shared<URLCache>(1 << 20, 1 << 20, cacheDir);
  auto alice = sessionWithToken("alice", cache);
  auto dave = sessionWithToken("dave", cache);
  EXPECT_EQ(bodyOf(alice->sendSynchronousRequest({.url = url})), "settings of Bearer alice");
  EXPECT_EQ(tls->requestsReceived(), 3u);
  EXPECT_EQ(bodyOf(dave->sendSynchronousRequest({.url = url})), "settings of Bearer dave");
  EXPECT_EQ(tls->requestsReceived(), 4u);

  // Tasks look the cache up the same way as synchronous requests.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> taskBody;
  dave->dataTask({.url = url}, [&](std::optional<std::string> data, auto, std::optional<Error> error) {
        std::lock_guard lock(mutex);
        taskBody = error ? "error" : data.value_or("");
        done.notify_all();
      })->resume();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return taskBody.has_value(); }));
  EXPECT_EQ(*taskBody, "settings of Bearer dave");
  EXPECT_EQ(tls->requestsReceived(), 4u);
}

// Follows every redirect it is offered and records how each task ended.
class FollowingDelegate : public URLSessionDelegate {
 public:
  bool handlesRedirection() const override { return true; }
  void didCompleteWithError(URLSessionDataTask&, const std::optional<Error>& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return errors_.size() >= n; });
  }
  std::vector<std::optional<Error>> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Error>> errors_;
};

TEST_F(URLSessionCredentialsTest, CredentialsOfTheSessionAndOfTheRequestStayWithTheirOrigin) {
  auto home = server();
  auto elsewhere = server();  // the same host on another port: another origin
  const std::string away = elsewhere->baseUrl() + "/landing";
  home->setReplyMaker([away](const std::string& head) {
    if (head.rfind("GET /away ", 0) == 0) return httpReply("302 Found", "Location: " + away + "\r\n", "");
    if (head.rfind("GET /here ", 0) == 0) return httpReply("307 Temporary Redirect", "Location: /landing\r\n", "");
    if (head.rfind("GET /back ", 0) == 0) return httpReply("302 Found", "Location: " + away + "?back\r\n", "");
    return httpReply("200 OK", "", "home");
  });
  elsewhere->setReplyMaker([&](const std::string& head) {
    if (head.find("?back ") != std::string::npos) {
      return httpReply("302 Found", "Location: " + home->baseUrl() + "/landing\r\n", "");
    }
    return httpReply("200 OK", "", "elsewhere");
  });

  auto delegate = std::make_shared<FollowingDelegate>();
  auto session = URLSession::create(
      {.caFile = caFile, .HTTPAdditionalHeaders = {{"Authorization", "Bearer app-token"}, {"X-Client", "sdk"}}},
      delegate, scheduler->makeSerialQueue("test.delegate"));
  const std::vector<std::pair<std::string, std::string>> requestCredentials = {
      {"Cookie", "session=1"}, {"Proxy-Authorization", "Basic cHJveHk="}};
  std::size_t done = 0;
  for (const char* path : {"/away", "/here", "/back"}) {  // one after the other
    session->dataTask({.url = home->baseUrl() + path, .headers = requestCredentials})->resume();
    ASSERT_TRUE(delegate->waitFor(++done));
    ASSERT_FALSE(delegate->errors().back()) << delegate->errors().back()->localizedDescription;
  }

  // home: /away, /here, /landing (same origin), /back, /landing (back from elsewhere).
  const auto homeHeads = home->requestHeads();
  ASSERT_EQ(homeHeads.size(), 5u);
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(homeHeads[i]);
    EXPECT_EQ(headerIn(homeHeads[i], "Authorization"), "Bearer app-token");
    EXPECT_EQ(headerIn(homeHeads[i], "Cookie"), "session=1");
    EXPECT_EQ(headerIn(homeHeads[i], "Proxy-Authorization"), "Basic cHJveHk=");
  }
  // The session's token belongs to the origin the task started for, so it goes again when a
  // redirect leads back there; the request's own credentials stayed behind on the way.
  EXPECT_EQ(headerIn(homeHeads[4], "Authorization"), "Bearer app-token") << homeHeads[4];
  EXPECT_EQ(headerIn(homeHeads[4], "Cookie"), std::nullopt) << homeHeads[4];

  // elsewhere: /landing from /away, /landing?back from /back. Nothing secret arrived; the
  // session's other headers did.
  const auto awayHeads = elsewhere->requestHeads();
  ASSERT_EQ(awayHeads.size(), 2u);
  for (const auto& head : awayHeads) {
    SCOPED_TRACE(head);
    EXPECT_EQ(headerIn(head, "Authorization"), std::nullopt);
    EXPECT_EQ(headerIn(head, "Cookie"), std::nullopt);
    EXPECT_EQ(headerIn(head, "Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(headerIn(head, "X-Client"), "sdk");
  }
}

}  // namespace
}  // namespace velmora::platform::net
