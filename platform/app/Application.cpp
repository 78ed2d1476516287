#include "platform/app/Application.h"

#include "platform/app/DocumentsTakeOver.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <mutex>
#include <system_error>
#include <vector>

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

// The home folder the password database gives the process's user, or nullopt when it has
// none (no entry, or one without an absolute home).
std::optional<std::filesystem::path> passwordDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

// Empty when the user has no home at all: a shared folder such as the temporary one is
// never used instead, as another local user could plant a link there.
std::filesystem::path hostDocumentsDirectory() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (auto account = passwordDatabaseHome()) {
    base = *account / ".local" / "share";
  } else {
    Log::error("app",
               "no documents folder: neither XDG_DATA_HOME nor HOME is set and the password database has no home "
               "for user {}; the user defaults, the store and downloads are not kept on disk",
               static_cast<unsigned long>(::geteuid()));
    return {};
  }
  std::string id;
  {
    auto& identity = hostIdentity();
    std::lock_guard lock(identity.mutex);
    identity.documentsRead = true;
    id = identity.identifier ? *identity.identifier : defaultIdentifier();
  }
  // Made by whatever first writes into it (the user defaults, the store, a download): an app
  // that stores nothing leaves nothing under the user's data folder. The files an earlier
  // release kept in the shared folder itself are taken over first, by the first application
  // to start after the update, before anything reads its folder.
  // While a store there is open (a process of the earlier release runs on it) they cannot
  // move: this start then keeps to the shared folder as that release did, where the store
  // has one owner at a time, and a later start takes everything over.
  const std::string name = folderName(id);
  if (takeOverEarlierDocuments(base / "velmora", name) == TakeOver::StoreInUse) {
    Log::warning("app", "this start keeps its files in {} with the earlier release's", (base / "velmora").string());
    return base / "velmora";
  }
  return base / "velmora" / name;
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
