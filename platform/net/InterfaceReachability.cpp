/*
 * Works out reachability flags from the host's network interfaces and can watch a netlink socket
 * to report changes to them. readInterfaces merges the getifaddrs entries under each interface
 * name, and flagsFor turns the merged list into Reachable, adding IsWWAN when every usable
 * interface has a cellular name. startNotifier takes a baseline with flags() and starts a Watcher
 * thread that posts only changed values to the caller's queue. Replacing or stopping the watcher
 * destroys it, which wakes the thread through a pipe and joins it. The backend's host and address
 * queries ignore their argument, so every answer depends only on local interfaces.
 */
#include "platform/net/InterfaceReachability.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <map>
#include <thread>

#include "platform/core/Log.h"

namespace velmora::platform::net {

std::uint32_t InterfaceReachability::flagsFor(const std::vector<Interface>& interfaces) {
  bool any = false;
  bool onlyCellular = true;
  for (const auto& i : interfaces) {
    // An interface counts only if it is not loopback, is up and running, and has a usable address.
    // For example, lo plus wwan0 with IPv4 gives Reachable|IsWWAN, adding eth0 with an address
    // drops IsWWAN, and nothing usable gives 0.
    if (i.loopback || !i.up || !i.running || !i.hasAddress) continue;
    any = true;
    if (!isCellularName(i.name)) onlyCellular = false;
  }
  if (!any) return 0;
  return std::uint32_t{kReachabilityReachable} | (onlyCellular ? std::uint32_t{kReachabilityIsWWAN} : 0u);
}

bool InterfaceReachability::isCellularName(const std::string& name) {
  // Matching is by prefix, so "ppp0" and "rmnet_data0" both count as cellular.
  return name.starts_with("wwan") || name.starts_with("rmnet") || name.starts_with("ppp");
}

std::optional<std::vector<InterfaceReachability::Interface>> InterfaceReachability::readInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::map<std::string, Interface> byName;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs can name one interface in several entries. The flags are ORed across them, so the
    // interface qualifies if any of its entries does, and the map returns the interfaces in name
    // order.
    auto& i = byName[a->ifa_name];
    i.name = a->ifa_name;
    i.up = i.up || (a->ifa_flags & IFF_UP) != 0;
    i.running = i.running || (a->ifa_flags & IFF_RUNNING) != 0;
    i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry with no address, or with a family other than IPv4 or IPv6, contributes only its
    // flags.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      i.hasAddress = true;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // An IPv6 address counts only when it is not link-local, while any IPv4 address counts.
      if (!IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) i.hasAddress = true;
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [name, i] : byName) out.push_back(std::move(i));
  return out;
}

// A thread that waits for link and address changes on a netlink socket and reports the
// flags when they differ from the last ones reported. A pipe wakes it to stop.
struct InterfaceReachability::Watcher {
  int netlink = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  // Writing to the pipe wakes the poll so run() returns. Joining before the descriptors are closed
  // means the thread never polls a closed descriptor.
  ~Watcher() {
    if (wake[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (netlink >= 0) ::close(netlink);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void run(std::shared_ptr<dispatch::Queue> queue, std::function<void(std::uint32_t)> onChange,
           std::optional<std::uint32_t> last) {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{netlink, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the pipe ends the thread, including a hangup. The pipe is checked before
      // netlink, so a stop wins over pending changes.
      if (fds[1].revents != 0) return;
      // A netlink error or hangup without readable data ends the watching with no report.
      if ((fds[0].revents & POLLIN) == 0) return;
      // Drain everything that is waiting, then read the interfaces once.
      while (::recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      // When getifaddrs fails, this round is skipped and last keeps its old value.
      auto interfaces = readInterfaces();
      if (!interfaces) continue;
      const std::uint32_t now = flagsFor(*interfaces);
      // If the baseline could not be read, last is empty and the first successful read is always
      // posted.
      if (last && *last == now) continue;
      last = now;
      // The value is captured by copy and onChange runs on the caller's queue, not on the watcher
      // thread.
      queue->async([onChange, now] { onChange(now); });
    }
  }
};

InterfaceReachability::InterfaceReachability() = default;
InterfaceReachability::~InterfaceReachability() { stopNotifier(); }

std::optional<std::uint32_t> InterfaceReachability::flags() const {
  auto interfaces = readInterfaces();
  if (!interfaces) return std::nullopt;
  return flagsFor(*interfaces);
}

bool InterfaceReachability::startNotifier(std::shared_ptr<dispatch::Queue> queue,
                                          std::function<void(std::uint32_t)> onChange) {
  // Any earlier watcher is stopped first, so a start that fails afterwards leaves nothing
  // watching.
  stopNotifier();
  if (!queue || !onChange) return false;
  auto watcher = std::make_unique<Watcher>();
  watcher->netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (watcher->netlink < 0 || ::pipe2(watcher->wake, O_CLOEXEC) != 0) {
    Log::warning("net", "Cannot watch network interfaces (errno {})", errno);
    return false;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(watcher->netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Log::warning("net", "Cannot watch network interfaces (errno {})", errno);
    return false;
  }
  auto* w = watcher.get();
  try {
    // The socket is already bound when the baseline is taken here, so a change made after the
    // baseline leaves a message waiting and is still reported. w stays valid because the Watcher
    // joins this thread before it is freed.
    w->thread = std::thread([w, queue, onChange, last = flags()] { w->run(queue, onChange, last); });
  } catch (const std::exception& e) {
    Log::warning("net", "Cannot watch network interfaces: the system refused a thread ({})", e.what());
    return false;
  }
  // A start or stop from another thread may have come meanwhile: the last one to get here
  // wins, and the watcher it replaces ends outside the lock.
  std::unique_ptr<Watcher> replaced;
  {
    std::lock_guard lock(mutex_);
    // The watcher being replaced is destroyed when replaced leaves scope, after the lock is
    // released, so its join never holds the mutex.
    replaced = std::exchange(watcher_, std::move(watcher));
  }
  return true;
}

void InterfaceReachability::stopNotifier() {
  std::unique_ptr<Watcher> stopped;
  // stopped is declared before the lock, so it is destroyed after the lock is released, and the
  // thread is joined outside the mutex.
  std::lock_guard lock(mutex_);
  stopped = std::move(watcher_);
}

namespace {

class HostInterfacesBackend final : public ReachabilityBackend {
 public:
  std::shared_ptr<Reachability> forInternet() override { return std::make_shared<InterfaceReachability>(); }
  // The host and address arguments are ignored, and each call returns a new object that reads the
  // local interfaces.
  std::shared_ptr<Reachability> forHost(std::string) override { return std::make_shared<InterfaceReachability>(); }
  std::shared_ptr<Reachability> forAddress(std::string) override { return std::make_shared<InterfaceReachability>(); }
};

}  // namespace

std::shared_ptr<ReachabilityBackend> ReachabilityBackend::hostInterfaces() {
  // The shared_ptr is allocated on the heap and never deleted, so the backend outlives static
  // destruction and every call returns a copy that shares it.
  static const auto& backend = *new auto(std::make_shared<HostInterfacesBackend>());
  return backend;
}

}  // namespace velmora::platform::net
