#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Uuid.h"
#include "platform/core/Value.h"

namespace velmora::platform::app {

// The application's state, with the platform's numbers.
enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

// Lifecycle notifications, posted on the main queue with the application as sender. The
// state is already the new one when an observer runs.
inline constexpr std::string_view kDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view kDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr std::string_view kDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr std::string_view kWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr std::string_view kWillTerminateNotification = "UIApplicationWillTerminateNotification";

// A notification shown to the user at once.
struct LocalNotification {
  std::string alertBody;
  std::string alertAction;
  std::string alertLaunchImage;
  std::string soundName;
  Dict userInfo;
  long applicationIconBadgeNumber = 0;
  std::optional<std::string> category;

  friend bool operator==(const LocalNotification&, const LocalNotification&) = default;
};

// The advertising identity of the device, as the app may read it.
class AdvertisingIdentity {
 public:
  // The device offers an advertising identifier at all.
  bool managerPresent = false;
  bool trackingEnabled = false;
  Uuid identifier;

  friend bool operator==(const AdvertisingIdentity&, const AdvertisingIdentity&) = default;
};

// A background activity: while one is held the app is not suspended. Ends when
// endBackgroundActivity is called with it.
class BackgroundActivity {
 public:
  virtual ~BackgroundActivity() = default;
  virtual const std::string& reason() const = 0;
};

// The host application as the SDK sees it.
class Application {
 public:
  virtual ~Application() = default;

  // Readable from any thread.
  virtual ApplicationState applicationState() const = 0;
  // Where the store, downloads and user defaults live unless told otherwise. The folder may
  // not exist yet: whoever writes into it first makes it. Empty when there is none: then
  // nothing is kept on disk.
  virtual std::filesystem::path documentsDirectory() const = 0;

  virtual void presentLocalNotificationNow(const LocalNotification& notification) = 0;
  virtual long applicationIconBadgeNumber() const = 0;
  virtual void setApplicationIconBadgeNumber(long number) = 0;

  virtual std::shared_ptr<BackgroundActivity> beginBackgroundActivity(std::string reason) = 0;
  virtual void endBackgroundActivity(const std::shared_ptr<BackgroundActivity>& activity) = 0;

  virtual AdvertisingIdentity advertisingIdentity() const = 0;

  // The application of a host without an app lifecycle (Linux today): always active, no
  // advertising identifier, notifications written to the log, documents in a folder of its
  // own under the user's data folder: $XDG_DATA_HOME/velmora/<application id> (else
  // $HOME/.local/share/velmora/<application id>, else the same under the home the password
  // database gives the user), made when first written into. A user with no home at all gets
  // an empty documents path (logged as an error): then nothing is kept on disk, never in a
  // shared folder such as the temporary one. Every application thus
  // has its own store, downloads and user defaults; two processes of one application share
  // them (the store then has one owner at a time). Posts no lifecycle notifications.
  // The first time the folder is read, the files an earlier release kept directly in the
  // shared folder ($XDG_DATA_HOME/velmora) are taken over into it, once, by the first
  // application to start after the update (platform/app/DocumentsTakeOver.h).
  static std::shared_ptr<Application> hostProcess();

  // The host process's application id, which names its documents folder: the one set by
  // setHostApplicationIdentifier, else the VELMORA_APPLICATION_ID environment variable, else
  // the executable's file name. Characters other than ASCII letters, digits, '.', '-' and '_'
  // become '_'; an id that is empty, "." or ".." becomes "default".
  static std::string hostApplicationIdentifier();
  // Sets the host process's application id ("com.example.parking"). Call it before the SDK
  // is configured: once the documents folder has been read it no longer changes, and the
  // call answers false.
  static bool setHostApplicationIdentifier(std::string identifier);
};

}  // namespace velmora::platform::app
