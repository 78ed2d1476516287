#pragma once

#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/net/HTTPURLResponse.h"

namespace velmora::platform::net {

// How one exchange ended: the body (possibly empty) and the response when the server
// answered, or an error: alone when no reply's head came, with the response (no body) when
// the reply was cut for its size after its head came.
struct URLSessionReply {
  std::optional<std::string> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
};

}  // namespace velmora::platform::net
