#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/net/ServerTrust.h"

namespace velmora::platform::net {

class URLCache;

struct URLSessionConfiguration {
  // Where completions run. When null, each task takes the shared scheduler's global queue
  // when it is created: a concurrent queue, so a completion may itself make a blocking call.
  std::shared_ptr<dispatch::Queue> callbackQueue;
  // The idle time-out of a request whose own timeoutSeconds is not a positive number.
  double defaultTimeoutSeconds = 60;
  // The whole-resource deadline: a task that has not completed this many seconds after it
  // was first started (its redirects and any time it was suspended included), or a
  // synchronous request that has not returned this long after the call, fails with
  // kURLErrorTimedOut, however steadily its bytes keep arriving. The idle time-out above
  // still applies within it. Seven days by default; a value that is not a positive number
  // means the default.
  double resourceTimeoutSeconds = 7 * 24 * 60 * 60;
  // The largest reply body accepted. A reply that declares a longer body, or sends more
  // bytes than this, fails with kURLErrorDataLengthExceedsMaximum as soon as that is known
  // (a declared length once the head has come); no more of it is read or kept. The failure
  // carries the reply's response (status and headers).
  std::size_t maximumResponseBytes = 8 * 1024 * 1024;
  // The most memory the reply bodies in flight of this session may take together, counted as
  // the buffers they are received into (which grow by doubling, up to maximumResponseBytes;
  // a declared length is taken whole at the first byte). A reply whose next piece would pass
  // it waits, its transfer paused (no byte read, no idle time-out counting), until others
  // give room back, and then goes on, first come first served (a reply of no declared length
  // that holds nothing yet queues behind those waiting). A reply that would pass the whole
  // bound by itself fails with kURLErrorDataLengthExceedsMaximum. When the waiting replies
  // alone hold all of it, the one that began to wait last among those whose request may be
  // sent again unseen (a GET or HEAD whose reply no delegate is handed) starts again from
  // nothing, queued behind the others; when none may, the one that began to wait last fails
  // the same way (its room goes to the others). 32 MiB by default. Download tasks write to a file and are not counted. Zero
  // means no replies are buffered at all.
  std::size_t maximumInFlightResponseBytes = 32 * 1024 * 1024;
  // A bundle file, or a directory of hashed certificates, of trusted certificate authorities
  // to use instead of the system's. Server certificates and host names are always verified;
  // there is no way to turn that off.
  std::string caFile;
  std::string caPath;
  // When set, judges every server certificate chain in place of the built-in check: it gets
  // the chain as the server sent it, the request's host, and the roots above (caFile or the
  // system's), and answers whether to go on. It runs on the session's I/O thread during the
  // handshake, so it must not block. A refusal fails the task with
  // kURLErrorServerCertificateUntrusted before any request byte is sent.
  std::function<bool(const ServerTrust& trust, const std::string& host)> serverTrustEvaluator;
  // When set, GET replies the server marks fresh are kept there and later GETs of the same
  // URL with the same headers are answered from it while fresh, without a request. The
  // headers that count are those that go out: the request's own and the session's
  // HTTPAdditionalHeaders, so a reply fetched with one credential is never served to a
  // request that would carry another.
  std::shared_ptr<URLCache> urlCache;
  // Headers sent with every request that does not carry a header of the same name itself.
  // Authorization, Proxy-Authorization and Cookie among them go only to the origin (scheme,
  // host and port) a task was started for: a redirect that leads elsewhere goes without them.
  std::vector<std::pair<std::string, std::string>> HTTPAdditionalHeaders;
};

}  // namespace velmora::platform::net
