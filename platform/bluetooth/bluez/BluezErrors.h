#pragma once

#include <string>

#include "platform/core/Error.h"

namespace sdbus {
class Error;
}

namespace velmora::platform::bluetooth::bluez {

// The errors of the BlueZ backend: the service's D-Bus errors as the seam's delegates
// expect them.
Error notConnected();
Error connectionLost();
bool isTimeout(const std::string& errorName);
bool isAccessDenied(const std::string& errorName);
Error gattError(const sdbus::Error& e, bool writing);

}  // namespace velmora::platform::bluetooth::bluez
