// The parking layer's own session, as a host meets it: the certificate authorities it set,
// and a bound on every call however a server behaves.

#include "parking/service/RequestRunner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "parking/config/VelmoraSDKConfig.h"
#include "platform/net/URLError.h"
#include "testing/ConfigReset.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTlsServer.h"
#include "testing/SilentResolver.h"
#include "testing/TempDir.h"
#include "testing/TestCertificates.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TestCertificates;

// Restores the runner's test settings along with the configuration.
class RequestRunnerTest : public ::testing::Test {
 protected:
  velmora::testing::ConfigReset reset;
  velmora::testing::TempDir dir;
  ~RequestRunnerTest() override { runner::setRequestDeadlineSeconds(runner::kRequestDeadlineSeconds); }

  std::string writePem(const platform::Bytes& der, const char* name) {
    const auto path = dir.path() / name;
    std::ofstream(path) << TestCertificates::toPem(der);
    return path.string();
  }

  // runner::post, waited for (bounded) on this thread.
  static runner::Reply post(std::string_view path) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<runner::Reply> reply;
    runner::post(path, {}, "{}", [&](runner::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 30s, [&] { return reply.has_value(); })) {
      ADD_FAILURE() << "the call did not end";
      return {};
    }
    return *reply;
  }
};

TEST_F(RequestRunnerTest, TheHostsCertificateAuthoritiesAreTrustedAndNothingElse) {
  const TestCertificates certs = TestCertificates::make();
  velmora::testing::LoopbackTlsServer tls({certs.leaf, certs.ca}, certs.leafKeyPem);
  tls.setRawReply("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"ok\":true}\n");
  VelmoraSDKConfig::setServerName(tls.baseUrl());

  // The system's roots do not know the operator's CA: refused before any request is sent.
  const runner::Reply untrusted = runner::postBlocking("/v4.0/user/login", {}, "{}");
  ASSERT_TRUE(untrusted.error);
  EXPECT_TRUE(untrusted.error->code == platform::net::kURLErrorServerCertificateUntrusted ||
              untrusted.error->code == platform::net::kURLErrorSecureConnectionFailed)
      << untrusted.error->code;
  EXPECT_EQ(tls.requestsReceived(), 0u);

  // Trusting the operator's CA, blocking and asynchronous calls go through.
  VelmoraSDKConfig::setTrustedCAFile(writePem(certs.ca, "operator-ca.pem"));
  const runner::Reply blocking = runner::postBlocking("/v4.0/user/login", {}, "{}");
  ASSERT_FALSE(blocking.error) << blocking.error->localizedDescription;
  EXPECT_EQ(blocking.statusCode, 200);
  EXPECT_EQ(blocking.body, "{\"ok\":true}\n");
  const runner::Reply async = post("/v4.0/user/status");
  ASSERT_FALSE(async.error) << async.error->localizedDescription;
  EXPECT_EQ(async.statusCode, 200);
  EXPECT_EQ(tls.requestsReceived(), 2u);

  // Verification stays on: another CA's roots do not stretch to this server.
  VelmoraSDKConfig::setTrustedCAFile(writePem(certs.otherCa, "other-ca.pem"));
  const runner::Reply other = post("/v4.0/user/status");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(tls.requestsReceived(), 2u);
  // Back to the system's roots when the setting is cleared.
  VelmoraSDKConfig::setTrustedCAFile("");
  EXPECT_TRUE(runner::postBlocking("/v4.0/user/status", {}, "{}").error);
  EXPECT_EQ(tls.requestsReceived(), 2u);
}

TEST_F(RequestRunnerTest, EveryCallEndsAtTheDeadlineWhenAServerDrips) {
  EXPECT_EQ(runner::kRequestDeadlineSeconds, 60);
  EXPECT_EQ(runner::requestDeadlineSeconds(), 60);
  velmora::testing::LoopbackHttpServer server;
  server.setDefaultReply({.body = std::string(600, ' '), .trickleBytes = 1, .trickleInterval = 1000ms});
  VelmoraSDKConfig::setServerName(server.baseUrl());
  runner::setRequestDeadlineSeconds(2);

  for (const runner::Reply& reply : {runner::postBlocking("/v4.0/carpark/detail", {}, "{}"), post("/v4.0/user/status")}) {
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, platform::net::kURLErrorTimedOut) << reply.error->localizedDescription;
  }
}

// A service whose name the resolver never answers: each call ends at the deadline, the
// blocking form and the posted one alike, and a call to another server in the meantime is
// not held up behind the lookup.
[[noreturn]] void unansweredLookupChild() {
  const auto require = [](bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::_Exit(1);
  };
  ::alarm(60);  // whatever happens, the child ends
  const std::string isolated = velmora::testing::SilentResolver::isolate();
  require(isolated.empty(), "the resolver could be replaced: " + isolated);
  velmora::testing::LoopbackHttpServer server;
  server.setDefaultReply({.body = "{}"});
  runner::setRequestDeadlineSeconds(1.5);
  const auto describe = [](const runner::Reply& r) {
    return r.error ? std::to_string(r.error->code) + " " + r.error->debugDescription()
                   : "status " + std::to_string(r.statusCode);
  };

  VelmoraSDKConfig::setServerName("http://parking.unanswered.test");
  const auto started = std::chrono::steady_clock::now();
  auto posted = std::make_shared<std::promise<runner::Reply>>();
  auto postedReply = posted->get_future();
  runner::post("/v4.0/user/status", {}, "{}", [posted](runner::Reply r) { posted->set_value(std::move(r)); });
  const runner::Reply blocking = runner::postBlocking("/v4.0/carpark/detail", {}, "{}");
  require(blocking.error && blocking.error->code == platform::net::kURLErrorTimedOut,
          "the blocking call ended at the deadline: " + describe(blocking));
  require(postedReply.wait_for(10s) == std::future_status::ready, "the posted call ended");
  const runner::Reply hung = postedReply.get();
  require(hung.error && hung.error->code == platform::net::kURLErrorTimedOut,
          "the posted call ended at the deadline: " + describe(hung));
  require(std::chrono::steady_clock::now() - started < 8s, "both within seconds of the deadline");

  VelmoraSDKConfig::setServerName(server.baseUrl());
  auto next = std::make_shared<std::promise<runner::Reply>>();
  auto nextReply = next->get_future();
  runner::post("/v4.0/user/status", {}, "{}", [next](runner::Reply r) { next->set_value(std::move(r)); });
  require(nextReply.wait_for(5s) == std::future_status::ready, "the next call went through at once");
  const runner::Reply answered = nextReply.get();
  require(!answered.error && answered.statusCode == 200, "the next call was answered: " + describe(answered));
  std::_Exit(0);
}

TEST(RequestRunnerDeathTest, ACallToANameTheResolverNeverAnswersEndsAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (const std::string why = velmora::testing::SilentResolver::refusedBecause(); !why.empty()) {
    GTEST_SKIP() << "the system refuses the resolver's sandbox: " << why;
  }
  EXPECT_EXIT(unansweredLookupChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
