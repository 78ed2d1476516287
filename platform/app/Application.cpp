#include "platform/app/Application.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <mutex>
#include <system_error>

#include "platform/core/Log.h"

namespace velmora::platform::app {
namespace {

// The host's application id and whether the documents folder it names was read.
struct HostIdentity {
  std::mutex mutex;
  std::optional<std::string> identifier;  // set by the host
  bool documentsRead = false;
};

HostIdentity& hostIdentity() {
  static auto* identity = new HostIdentity;  // never destroyed: read at any time, exit included
  return *identity;
}

std::string folderName(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") return "default";
  return out;
}

std::string defaultIdentifier() {
  if (const char* id = std::getenv("VELMORA_APPLICATION_ID"); id != nullptr && *id != '\0') return id;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

std::filesystem::path hostDocumentsDirectory() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  std::string id;
  {
    auto& identity = hostIdentity();
    std::lock_guard lock(identity.mutex);
    identity.documentsRead = true;
    id = identity.identifier ? *identity.identifier : defaultIdentifier();
  }
  // Made by whatever first writes into it (the user defaults, the store, a download): an app
  // that stores nothing leaves nothing under the user's data folder.
  return base / "velmora" / folderName(id);
}

class HostActivity final : public BackgroundActivity {
 public:
  explicit HostActivity(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const override { return reason_; }

 private:
  std::string reason_;
};

class HostProcessApplication final : public Application {
 public:
  ApplicationState applicationState() const override { return ApplicationState::Active; }
  std::filesystem::path documentsDirectory() const override {
    std::call_once(once_, [this] { documents_ = hostDocumentsDirectory(); });
    return documents_;
  }
  void presentLocalNotificationNow(const LocalNotification& n) override {
    Log::info("app", "Local notification: {}", n.alertBody);
  }
  long applicationIconBadgeNumber() const override { return badge_.load(); }
  void setApplicationIconBadgeNumber(long number) override { badge_.store(number); }
  std::shared_ptr<BackgroundActivity> beginBackgroundActivity(std::string reason) override {
    return std::make_shared<HostActivity>(std::move(reason));
  }
  void endBackgroundActivity(const std::shared_ptr<BackgroundActivity>&) override {}
  AdvertisingIdentity advertisingIdentity() const override { return {}; }

 private:
  mutable std::once_flag once_;
  mutable std::filesystem::path documents_;
  std::atomic<long> badge_{0};
};

}  // namespace

std::string Application::hostApplicationIdentifier() {
  auto& identity = hostIdentity();
  std::lock_guard lock(identity.mutex);
  return folderName(identity.identifier ? *identity.identifier : defaultIdentifier());
}

bool Application::setHostApplicationIdentifier(std::string identifier) {
  auto& identity = hostIdentity();
  std::lock_guard lock(identity.mutex);
  if (identity.documentsRead) {
    Log::warning("app", "the application id cannot change once the documents folder was read");
    return false;
  }
  identity.identifier = std::move(identifier);
  return true;
}

std::shared_ptr<Application> Application::hostProcess() {
  static const auto& app = *new auto(std::make_shared<HostProcessApplication>());
  return app;
}

}  // namespace velmora::platform::app
