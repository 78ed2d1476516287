// One instance of an app using the SDK's store, driven line by line on standard input, each
// command answered with one line on standard output. Used by the tests of several processes
// on one store.
//
//   store_instance_child --folder DIR       the store in DIR
//   store_instance_child --app-id ID        the store in the host application's documents
//   store_instance_child                    the same, with the default application id
//   ... --cut-take-over-at K                the take-over of an earlier release's files
//                                           ends the process (SIGKILL) after its step K
//                                           (0 the first); then it goes on as above
//
//   --threads                               on the production scheduler (real threads and
//                                           timers) instead of a virtual one
//
// Commands: "docs" (the documents folder), "write N PREFIX" (N beacons with serial numbers
// PREFIX-0 ...), "event N PREFIX" (N events with event ids PREFIX-0 ...), "save" ("saved 1"
// when saveAndWait acknowledged every write, else "saved 0"), "status" ("status S kept K
// dropped D" and the reason), "replaced" ("replaced R" and why the last time), "defaults"
// (what the user defaults in the folder hold: "id I device D sessions N regions N app A retry
// R", '-' for nothing), "events" ("events N", the event rows in the store, or "events -" when
// the store cannot be read), "hold" (the store's queue runs a block that waits for "release":
// "held" once it runs), "release" ("released"), "fork exit" (forks; the child calls exit(0)
// at once) and "fork event N PREFIX" (forks; the child logs N events, asks saveAndWait and the
// status, and calls exit(0)), each answered "forked exited C" (or "forked signal S", or
// "forked hung" when the child had not ended within 30 s, then it is killed) followed by the
// child's "saved B status S" for "fork event", "quit".
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSEvent.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/app/Application.h"
#include "platform/app/DocumentsTakeOver.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

using namespace velmora;

namespace {

// Set in a forked child: what the parent's threads held lives on their stacks, which the
// child does not have, so a leak check at its exit would count it all as leaked.
bool forkedChild = false;

}  // namespace

// Read by the leak checker of a sanitizer build at exit.
extern "C" int __lsan_is_turned_off() { return forkedChild ? 1 : 0; }

namespace {

// A block on the store's queue that waits until it is let go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool open = false;
};

// Forks; the child runs `child` (which ends it), writing what it has to say to the pipe. The
// parent waits for the child's end (the pipe's last writer closes with it), at most 30 s.
std::string forkAndWait(const std::function<void(int)>& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    forkedChild = true;
    ::close(fds[0]);
    child(fds[1]);
    std::_Exit(99);  // not reached
  }
  ::close(fds[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      said.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ended = true;
      break;
    }
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string answer = !ended ? "forked hung"
                       : WIFSIGNALED(status) ? fmt::format("forked signal {}", WTERMSIG(status))
                                             : fmt::format("forked exited {}", WEXITSTATUS(status));
  if (!said.empty()) answer += " " + said;
  return answer;
}

void logEvents(kestrine::KSLocalStorageManager& manager, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    auto event = std::make_shared<kestrine::KSEvent>();
    event->setEventID(fmt::format("{}-{}", prefix, i));
    event->setEventIdentifier("tap");
    event->setBeganAt(platform::Date::fromUnixMicros(1'700'000'000'000'000 + i));
    manager.storeEvent(event);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  int cutAt = -1;
  bool threads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--threads") {
      threads = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (option == "--folder") folder = argv[i + 1];
    if (option == "--app-id" && !platform::app::Application::setHostApplicationIdentifier(argv[i + 1])) return 2;
    if (option == "--cut-take-over-at") cutAt = std::atoi(argv[i + 1]);
    ++i;
  }
  if (cutAt >= 0) {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr) return 3;
    int step = 0;
    platform::app::takeOverEarlierDocuments(std::filesystem::path(data) / "velmora",
                                            platform::app::Application::hostApplicationIdentifier(),
                                            std::chrono::seconds(5), [&](std::string_view) {
                                              if (step++ == cutAt) ::raise(SIGKILL);
                                            });
  }
  if (folder.empty()) folder = platform::app::Application::hostProcess()->documentsDirectory();
  auto virtualScheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  std::shared_ptr<platform::dispatch::Scheduler> scheduler = virtualScheduler;
  if (threads) scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  const auto settle = [&] {
    if (!threads) virtualScheduler->runUntilIdle();
  };
  kestrine::KSLocalStorageManager::Environment env;
  env.provider = std::make_shared<kestrine::KSManagedObjectContextProvider>(folder, scheduler);
  env.scheduler = scheduler;
  env.notificationCenter = std::make_shared<platform::NotificationCenter>();
  auto manager = kestrine::KSLocalStorageManager::create(std::move(env));

  std::shared_ptr<Gate> gate;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "docs") {
      std::cout << folder.string() << std::endl;
    } else if (command == "write") {
      int n = 0;
      std::string prefix;
      in >> n >> prefix;
      for (int i = 0; i < n; ++i) {
        auto beacon = std::make_shared<kestrine::KSBeacon>();
        beacon->setSerialNumber(fmt::format("{}-{}", prefix, i));
        beacon->setBeaconID(fmt::format("{}-{}", prefix, i));
        manager->storeBeacon(beacon);
      }
      settle();
      std::cout << "ok" << std::endl;
    } else if (command == "event") {
      int n = 0;
      std::string prefix;
      in >> n >> prefix;
      logEvents(*manager, n, prefix);
      settle();
      std::cout << "ok" << std::endl;
    } else if (command == "save") {
      const bool saved = manager->saveAndWait();
      settle();
      std::cout << "saved " << (saved ? 1 : 0) << std::endl;
    } else if (command == "status") {
      const auto state = manager->storageState();
      std::cout << fmt::format("status {} kept {} dropped {} {}", static_cast<int>(state.status), state.keptWrites,
                               state.droppedWrites, state.reason ? state.reason->localizedDescription : "")
                << std::endl;
    } else if (command == "replaced") {
      const auto state = manager->storageState();
      std::cout << fmt::format("replaced {} {}", state.replacedStores, state.lastReplacement) << std::endl;
    } else if (command == "defaults") {
      kestrine::KSUserDefaultsManager kept(platform::UserDefaults::open(folder / "UserDefaults.plist"));
      const auto app = kept.loadCachedApp();
      std::cout << fmt::format("id {} device {} sessions {} regions {} app {} retry {}",
                               kept.loadKestrineIdentifier().value_or("-"), kept.loadDeviceIdentifier().value_or("-"),
                               kept.loadSessions().size(), kept.loadBeaconRegionForRegionIdentifier().size(),
                               app ? app->appID().value_or("-") : "-", kept.apiRetryAfter() ? "set" : "-")
                << std::endl;
    } else if (command == "events") {
      std::optional<std::uint64_t> count;
      manager->countRecordsForEntitiesNamed(
          "KSEvent", std::optional<kestrine::KSStorePredicate>(), [&](std::uint64_t n) { count = n; },
          [](const platform::Error&) {});
      settle();
      std::cout << "events " << (count ? std::to_string(*count) : "-") << std::endl;
    } else if (command == "hold") {
      auto store = manager->mainContext();
      if (!store) {
        std::cout << "no store" << std::endl;
        continue;
      }
      gate = std::make_shared<Gate>();
      store->perform([gate = gate](platform::store::StoreContext&) {
        std::unique_lock lock(gate->mutex);
        gate->running = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
      });
      if (!threads) {
        std::cout << "held" << std::endl;  // runs when the virtual scheduler is next drained
        continue;
      }
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->running; });
      std::cout << "held" << std::endl;
    } else if (command == "release") {
      if (gate) {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
      }
      std::cout << "released" << std::endl;
    } else if (command == "fork") {
      std::string what;
      in >> what;
      int n = 0;
      std::string prefix;
      if (what == "event") in >> n >> prefix;
      std::cout << forkAndWait([&](int out) {
        if (what == "event") {
          logEvents(*manager, n, prefix);
          const bool saved = manager->saveAndWait();
          const auto state = manager->storageState();
          const std::string said = fmt::format("saved {} status {}", saved ? 1 : 0, static_cast<int>(state.status));
          (void)!::write(out, said.data(), said.size());
        }
        std::exit(0);
      }) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  manager.reset();
  return 0;
}
