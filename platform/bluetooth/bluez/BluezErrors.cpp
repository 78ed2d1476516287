#include "platform/bluetooth/bluez/BluezErrors.h"

#include <sdbus-c++/Error.h>

#include "platform/bluetooth/Peripheral.h"

namespace velmora::platform::bluetooth::bluez {

Error notConnected() { return gatt::makeError(gatt::kNotConnected, "The peripheral is not connected."); }
Error connectionLost() { return gatt::makeError(gatt::kConnectionLost, "The connection was lost."); }

bool isTimeout(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout";
}

bool isAccessDenied(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.AccessDenied" || errorName == "System.Error.EACCES" ||
         errorName == "System.Error.EPERM";
}

// The error a GATT request failed with, as the seam's delegates expect it.
Error gattError(const sdbus::Error& e, bool writing) {
  const std::string& name = e.getName();
  const std::string text = e.getMessage().empty() ? name : e.getMessage() + " (" + name + ")";
  if (isTimeout(name)) return gatt::makeError(gatt::kTimedOut, "The peripheral did not answer in time.");
  if (name == "org.bluez.Error.NotConnected") return gatt::makeError(gatt::kNotConnected, text);
  if (name == "org.bluez.Error.NotPermitted") {
    return gatt::makeError(writing ? gatt::kWriteNotPermitted : gatt::kReadNotPermitted, text);
  }
  if (name == "org.bluez.Error.NotAuthorized") return gatt::makeError(gatt::kInsufficientAuthorization, text);
  if (name == "org.bluez.Error.NotSupported") return gatt::makeError(gatt::kRequestNotSupported, text);
  if (name == "org.bluez.Error.InvalidValueLength") return gatt::makeError(gatt::kInvalidAttributeValueLength, text);
  if (name == "org.bluez.Error.InvalidOffset") return gatt::makeError(gatt::kInvalidOffset, text);
  // The service's GATT client (gatt-client.c, create_gatt_dbus_error) sends these two
  // attribute errors under InvalidArguments, told apart by the message; its checks of a
  // request's own arguments use the name with another message.
  if (name == "org.bluez.Error.InvalidArguments" && e.getMessage() == "Invalid Length") {
    return gatt::makeError(gatt::kInvalidAttributeValueLength, text);
  }
  if (name == "org.bluez.Error.InvalidArguments" && e.getMessage() == "Invalid offset") {
    return gatt::makeError(gatt::kInvalidOffset, text);
  }
  return gatt::makeError(gatt::kUnlikelyError, text);
}

}  // namespace velmora::platform::bluetooth::bluez
