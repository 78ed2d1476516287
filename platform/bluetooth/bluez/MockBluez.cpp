/*
 * Runs a private dbus-daemon and a python-dbusmock org.bluez service as child processes for tests,
 * and drives the mock through org.bluez.Mock methods on its root object. The constructor writes a
 * bus config into a fresh /tmp folder, starts the daemon, reads its address and opens the driver
 * connection. Unless told not to, it then starts the mock and waits until the mock owns org.bluez.
 * Proxies are cached per path on the driver connection. They are cleared before that connection,
 * and the connection is dropped before the processes are ended, both in endAll and restartDaemon.
 * Name-owner waits and SignalWatch use their own connections, served by serveUntil.
 */
#include "platform/bluetooth/bluez/MockBluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace velmora::platform::bluetooth::bluez::testing {

namespace {

// dbus-daemon and the mock are looked up on the usual places; the mock runs on the
// system's python (where python3-dbusmock is installed), not on one first on PATH.
std::string program(const char* name, const char* fallback) {
  // An environment variable of that name wins; otherwise the fixed path is used.
  if (const char* given = std::getenv(name)) return given;
  return fallback;
}

// The default policy lets any name be owned and any message be sent; each option adds a deny rule
// after the allows, and in a D-Bus policy a later rule overrides an earlier one, so the daemon
// refuses ObjectManager or Adapter1 calls to org.bluez.
std::string busConfig(const std::filesystem::path& folder, bool denyObjectListing, bool denyAdapterCalls) {
  std::string deny;
  if (denyObjectListing) {
    deny = "    <deny send_destination=\"org.bluez\" send_interface=\"org.freedesktop.DBus.ObjectManager\"/>\n";
  }
  if (denyAdapterCalls) {
    deny += "    <deny send_destination=\"org.bluez\" send_interface=\"org.bluez.Adapter1\"/>\n";
  }
  // The daemon listens on a socket named bus inside the folder; restartDaemon removes that file
  // before a new daemon listens there.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         (folder / "bus").string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n" +
         deny +
         "  </policy>\n"
         "</busconfig>\n";
}

// Starts a helper process. It runs from "/" (the test's own folder may be closed to the user
// the helper runs as), and it is killed when the thread that started it ends: a test that
// crashes, or a child of a test ended by its alarm, leaves no bus daemon or mock behind.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdoutFd) {
  // The pointers point into args, which stays alive through the fork and the child's execve.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Entries in extraEnv come first, and any inherited entry sharing one's NAME= prefix is dropped,
  // so the test's own DBUS_SESSION_BUS_ADDRESS is replaced by the private bus's.
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extraEnv) overridden |= entry.starts_with(x.substr(0, x.find('=') + 1));
    if (!overridden) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child writes why it could not start on this pipe; a successful exec closes it.
  int report[2];
  // With O_CLOEXEC, a successful execve closes the child's write end, so the parent's read sees
  // end-of-file instead of an error number.
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot start " + args[0] + ": no pipe");
  // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
  // hold: then getppid differs and the child reports ESRCH rather than running unwatched.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      error = ESRCH;
    } else if ((stdoutFd >= 0 && ::dup2(stdoutFd, STDOUT_FILENO) < 0) || ::chdir("/") != 0) {
      error = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    // The error travels as a raw int; _exit skips atexit handlers and stdio buffers copied from
    // the parent.
    [[maybe_unused]] const auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int forkError = pid < 0 ? errno : 0;
  ::close(report[1]);
  int error = forkError;
  if (pid > 0) {
    ssize_t n = 0;
    // The read is retried when a signal interrupts it; a full int means the child failed before or
    // at exec.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof error)) error = 0;  // closed by the exec
  }
  ::close(report[0]);
  // A child that failed has already exited; waiting on it keeps it from lingering as a zombie.
  // When fork itself failed, there is no child to wait for.
  if (error != 0) {
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
  return pid;
}

// The pid is set to -1 afterwards, so ending twice is a no-op. A process stopped by pause() keeps
// SIGTERM pending, and SIGCONT lets it act on it.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a frozen mock ends too
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Reads one line from the descriptor, waiting at most the bound.
std::string readLine(int fd, std::chrono::milliseconds bound) {
  // One byte per read, so nothing after the newline is taken from the pipe. A poll that times out
  // or is interrupted loops back to the deadline check.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("dbus-daemon gave no address in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const auto n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("dbus-daemon ended before it gave its address");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Serves the connection until the predicate holds or the bound passes.
template <class Done>
bool serveUntil(sdbus::IConnection& connection, Done done, std::chrono::milliseconds bound) {
  // Queued messages are drained before each check, so the predicate sees what their callbacks did.
  // The poll timeout is capped by the time left. For example, if sdbus gives -1 (no timer of its
  // own) and 300 ms remain, poll waits 300 ms. Returns false once the deadline passes with the
  // predicate still false.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    while (connection.processPendingRequest()) {
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto data = connection.getEventLoopPollData();
    int timeout = data.getPollTimeout();
    if (timeout < 0 || timeout > left.count()) timeout = static_cast<int>(left.count());
    pollfd p{data.fd, data.events, 0};
    ::poll(&p, 1, timeout);
  }
}

}  // namespace

MockBluez::MockBluez(Options options) : options_(options) {
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/velmora-bluez-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  folder_ = pattern;
  const auto config = folder_ / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(config) << busConfig(folder_, options_.denyObjectListing, options_.denyAdapterCalls);

  try {
    startDaemon();
    // Every proxy made by proxy() lives on this connection.
    driver_ = sdbus::createSessionBusConnectionWithAddress(address_);
    if (options_.startService) startService();
  } catch (...) {
    // No destructor runs for a constructor that throws: what it started ends here.
    endAll();
    throw;
  }
}

// Proxies go before the connection they were made on, and the connection before the daemon it
// talks to; the error_code keeps remove_all from throwing out of the destructor.
void MockBluez::endAll() {
  proxies_.clear();
  driver_.reset();
  end(service_);
  end(daemon_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void MockBluez::startDaemon() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  try {
    // The daemon's stdout is the pipe, so its --print-address line arrives there; --nofork keeps
    // it the very child that end() signals and waits for.
    daemon_ = spawn({program("VELMORA_DBUS_DAEMON", "/usr/bin/dbus-daemon"),
                     "--config-file=" + (folder_ / "bus.conf").string(), "--print-address", "--nofork"},
                    {}, fds[1]);
    ::close(fds[1]);
    // Marked closed so the handler below does not close it again.
    fds[1] = -1;
    // The socket's path alone: a daemon started again on it has another guid.
    const std::string printed = readLine(fds[0], kBound);
    // For example, unix:path=/tmp/velmora-bluez-ab12cd/bus,guid=... becomes
    // unix:path=/tmp/velmora-bluez-ab12cd/bus.
    address_ = printed.substr(0, printed.find(','));
    ::close(fds[0]);
  } catch (...) {
    if (fds[1] >= 0) ::close(fds[1]);
    ::close(fds[0]);
    end(daemon_);
    throw;
  }
}

// Like the other mock calls, this blocks until the mock replies, and sdbus-c++ raises an error
// reply as sdbus::Error.
void MockBluez::controller(const std::string& adapterPath, bool strictQuirk) {
  proxy("/").callMethod("Controller").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath), strictQuirk);
}

bool MockBluez::advertise(const std::string& devicePath, const std::string& address,
                          const std::map<std::string, sdbus::Variant>& properties, std::chrono::milliseconds at) {
  bool reported = false;
  proxy("/")
      .callMethod("AdvertiseThroughController")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(devicePath), address, properties, static_cast<std::uint32_t>(at.count()))
      .storeResultsTo(reported);
  return reported;
}

std::map<std::string, std::pair<unsigned, unsigned>> MockBluez::controllerCounts(const std::string& adapterPath) {
  // Each count pair arrives as a struct of two uint32 values and is unpacked into a std::pair.
  std::map<std::string, sdbus::Struct<std::uint32_t, std::uint32_t>> counts;
  proxy("/")
      .callMethod("ControllerCounts")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(adapterPath))
      .storeResultsTo(counts);
  std::map<std::string, std::pair<unsigned, unsigned>> out;
  for (const auto& [address, n] : counts) out[address] = {std::get<0>(n), std::get<1>(n)};
  return out;
}

void MockBluez::experimental(const std::string& adapterPath) {
  proxy("/").callMethod("Experimental").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath));
}

void MockBluez::holdMonitorReads(const std::string& adapterPath, bool hold) {
  proxy("/").callMethod("HoldMonitorReads").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath), hold);
}

void MockBluez::dropMonitorManager(const std::string& adapterPath) {
  proxy("/").callMethod("DropMonitorManager").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath));
}

unsigned MockBluez::monitorCount(const std::string& adapterPath) {
  std::uint32_t n = 0;
  proxy("/").callMethod("MonitorCount").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath)).storeResultsTo(n);
  return n;
}

std::map<std::string, unsigned> MockBluez::monitorCalls(const std::string& adapterPath) {
  std::map<std::string, std::uint32_t> calls;
  proxy("/")
      .callMethod("MonitorCalls")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(adapterPath))
      .storeResultsTo(calls);
  return {calls.begin(), calls.end()};
}

// Tears down in endAll's order but keeps the folder and its config. The daemon comes back on the
// same socket path, and the guid is dropped from the address, so the saved address reaches the new
// daemon. The mock is started again even if options_.startService was false.
void MockBluez::restartDaemon() {
  proxies_.clear();
  driver_.reset();
  end(service_);
  end(daemon_);
  std::error_code ignored;
  // Clears the old daemon's socket file from the path the new daemon listens on.
  std::filesystem::remove(folder_ / "bus", ignored);
  startDaemon();
  driver_ = sdbus::createSessionBusConnectionWithAddress(address_);
  startService();
}

MockBluez::~MockBluez() { endAll(); }

// Copies the mock template into a new folder and, when running as root, gives both to reader and
// group. It then makes the copy 0400 and the folder 0500, and points VELMORA_BLUEZ_MOCK_TEMPLATE
// at the copy for later startService calls. The variable's previous value is saved so the
// destructor can put it back.
MockBluez::ReadableTemplate::ReadableTemplate(uid_t reader, gid_t group) {
  const std::filesystem::path source = program("VELMORA_BLUEZ_MOCK_TEMPLATE", VELMORA_BLUEZ_MOCK_TEMPLATE);
  if (const char* given = std::getenv("VELMORA_BLUEZ_MOCK_TEMPLATE")) previous_ = given;
  char pattern[] = "/tmp/velmora-bluez-template-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  folder_ = pattern;
  const auto copy = folder_ / source.filename();
  std::error_code ec;
  std::filesystem::copy_file(source, copy, ec);
  // The folder and the copy belong to the reader alone (root keeps its way in).
  if (!ec && ::geteuid() == 0 && (::chown(copy.c_str(), reader, group) != 0 || ::chown(folder_.c_str(), reader, group) != 0)) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (!ec && (::chmod(copy.c_str(), 0400) != 0 || ::chmod(folder_.c_str(), 0500) != 0)) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    std::filesystem::remove_all(folder_, ec);
    throw std::runtime_error("cannot copy " + source.string() + " for another user");
  }
  ::setenv("VELMORA_BLUEZ_MOCK_TEMPLATE", copy.c_str(), 1);
}

// Owner permissions are restored first: without write permission on the 0500 folder, a non-root
// owner cannot remove its entries.
MockBluez::ReadableTemplate::~ReadableTemplate() {
  if (previous_) {
    ::setenv("VELMORA_BLUEZ_MOCK_TEMPLATE", previous_->c_str(), 1);
  } else {
    ::unsetenv("VELMORA_BLUEZ_MOCK_TEMPLATE");
  }
  std::error_code ignored;
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(folder_, ignored);
}

void MockBluez::startService() {
  // A running mock is left as it is. Its stdout goes to /dev/null, and both bus address variables
  // point at the private bus, so whichever bus the mock opens is this one.
  if (service_ > 0) return;
  // O_CLOEXEC keeps this descriptor out of the child; the dup2 copy on stdout does not carry the
  // flag and survives exec.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    service_ = spawn({program("VELMORA_DBUSMOCK_PYTHON", "/usr/bin/python3"), "-m", "dbusmock", "--template",
                      program("VELMORA_BLUEZ_MOCK_TEMPLATE", VELMORA_BLUEZ_MOCK_TEMPLATE)},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "DBUS_SESSION_BUS_ADDRESS=" + address_}, quiet);
  } catch (...) {
    ::close(quiet);
    throw;
  }
  ::close(quiet);
  waitForServiceOwner(true);
}

void MockBluez::stopService() {
  // Proxies are dropped before the process ends; the wait returns only once org.bluez has no
  // owner, so the next step sees the name gone.
  if (service_ <= 0) return;
  proxies_.clear();
  end(service_);
  waitForServiceOwner(false);
}

void MockBluez::waitForServiceOwner(bool present) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
  bool owned = !present;
  // The match is registered before NameHasOwner is asked, so an ownership change between the two
  // is still seen: the reply sets the starting state, and later signals update it.
  auto match = connection->addMatch(
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
      [&owned](sdbus::Message& m) {
        std::string name, oldOwner, newOwner;
        m >> name >> oldOwner >> newOwner;
        // An empty new owner means the name was released.
        owned = !newOwner.empty();
      });
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments("org.bluez").storeResultsTo(owned);
  if (!serveUntil(*connection, [&] { return owned == present; }, kBound)) {
    throw std::runtime_error(present ? "the mock Bluetooth service did not come up" : "the mock service did not end");
  }
}

sdbus::IProxy& MockBluez::proxy(const std::string& path) {
  // operator[] inserts an empty slot for a new path, which is then filled once and reused.
  auto& slot = proxies_[path];
  if (!slot) slot = sdbus::createProxy(*driver_, "org.bluez", path);
  return *slot;
}

std::string MockBluez::addAdapter(const std::string& name, const std::string& systemName) {
  std::string path;
  proxy("/").callMethod("AddAdapter").onInterface("org.bluez.Mock").withArguments(name, systemName).storeResultsTo(path);
  return path;
}

void MockBluez::removeAdapter(const std::string& name) {
  proxy("/").callMethod("RemoveAdapter").onInterface("org.bluez.Mock").withArguments(name);
}

std::string MockBluez::addDevice(const std::string& adapter, const std::string& address, const std::string& alias) {
  std::string path;
  proxy("/")
      .callMethod("AddDevice")
      .onInterface("org.bluez.Mock")
      .withArguments(adapter, address, alias)
      .storeResultsTo(path);
  return path;
}

void MockBluez::removeDevice(const std::string& adapterPath, const std::string& devicePath) {
  proxy(adapterPath)
      .callMethod("RemoveDevice")
      .onInterface("org.bluez.Adapter1")
      .withArguments(sdbus::ObjectPath(devicePath));
}

// The mock object at the path emits PropertiesChanged itself through dbusmock's EmitSignal, so the
// signal comes from org.bluez's own connection; each argument is wrapped in a variant to match the
// sa{sv}as signature.
void MockBluez::updateProperties(const std::string& path, const std::string& interface,
                                 const std::map<std::string, sdbus::Variant>& properties,
                                 const std::vector<std::string>& invalidated) {
  const std::vector<sdbus::Variant> args{sdbus::Variant(interface), sdbus::Variant(properties),
                                         sdbus::Variant(invalidated)};
  proxy(path)
      .callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.DBus.Properties"), std::string("PropertiesChanged"),
                     std::string("sa{sv}as"), args);
}

// D-Bus arguments cannot be absent, so a missing transmit power is sent as 127.
void MockBluez::advertise(const std::string& devicePath, const Frame& frame) {
  proxy("/")
      .callMethod("Advertise")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(devicePath), frame.rssi, frame.txPower.value_or(std::int16_t{127}), frame.name,
                     frame.uuids, frame.manufacturerData, frame.serviceData);
}

void MockBluez::setPowered(const std::string& adapterPath, bool powered) {
  proxy("/").callMethod("SetPowered").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath), powered);
}

void MockBluez::delayListing(std::chrono::milliseconds delay, unsigned count) {
  // Durations are sent as whole milliseconds in uint32, as in the other timed calls.
  proxy("/")
      .callMethod("ListingDelay")
      .onInterface("org.bluez.Mock")
      .withArguments(static_cast<std::uint32_t>(delay.count()), static_cast<std::uint32_t>(count));
}

void MockBluez::scriptDiscovery(const std::string& adapterPath, const std::vector<std::string>& outcomes) {
  proxy("/").callMethod("ScriptDiscovery").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(adapterPath), outcomes);
}

void MockBluez::delayStop(const std::string& adapterPath, std::chrono::milliseconds delay) {
  proxy("/")
      .callMethod("StopDelay")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(adapterPath), static_cast<std::uint32_t>(delay.count()));
}

std::vector<std::string> MockBluez::discoveryClients(const std::string& adapterPath) {
  std::vector<std::string> clients;
  proxy("/")
      .callMethod("DiscoveryClients")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(adapterPath))
      .storeResultsTo(clients);
  return clients;
}

void MockBluez::passersBy(const std::string& adapterPath, unsigned perSecond, std::chrono::milliseconds heard,
                          std::chrono::milliseconds every, std::chrono::milliseconds age) {
  // All three durations are sent as whole milliseconds in uint32.
  proxy("/")
      .callMethod("PassersBy")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(adapterPath), static_cast<std::uint32_t>(perSecond),
                     static_cast<std::uint32_t>(heard.count()), static_cast<std::uint32_t>(every.count()),
                     static_cast<std::uint32_t>(age.count()));
}

std::pair<unsigned, unsigned> MockBluez::passersByCount() {
  std::uint32_t appeared = 0, present = 0;
  proxy("/").callMethod("PassersByCount").onInterface("org.bluez.Mock").storeResultsTo(appeared, present);
  return {appeared, present};
}

void MockBluez::makeGattDevice(const std::string& devicePath, bool resolve) {
  proxy("/").callMethod("GattDevice").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(devicePath), resolve);
}

std::string MockBluez::addGattService(const std::string& devicePath, const std::string& name, const std::string& uuid,
                                      bool primary) {
  sdbus::ObjectPath path;
  proxy("/")
      .callMethod("AddGattService")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(devicePath), name, uuid, primary)
      .storeResultsTo(path);
  return path;
}

std::string MockBluez::addGattCharacteristic(const std::string& servicePath, const std::string& name,
                                             const std::string& uuid, const std::vector<std::string>& flags,
                                             const std::vector<std::uint8_t>& value, std::uint16_t mtu) {
  sdbus::ObjectPath path;
  proxy("/")
      .callMethod("AddGattCharacteristic")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(servicePath), name, uuid, flags, value, mtu)
      .storeResultsTo(path);
  return path;
}

std::string MockBluez::addGattDescriptor(const std::string& characteristicPath, const std::string& name,
                                         const std::string& uuid) {
  sdbus::ObjectPath path;
  proxy("/")
      .callMethod("AddGattDescriptor")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(characteristicPath), name, uuid)
      .storeResultsTo(path);
  return path;
}

void MockBluez::behave(const std::string& characteristicPath, const std::string& method, const std::string& how) {
  proxy("/")
      .callMethod("Behave")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(characteristicPath), method, how);
}

void MockBluez::bridgeCharacteristic(const std::string& characteristicPath) {
  proxy("/").callMethod("BridgeCharacteristic").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(characteristicPath));
}

void MockBluez::notify(const std::string& characteristicPath, const std::vector<std::uint8_t>& value) {
  proxy("/").callMethod("Notify").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(characteristicPath), value);
}

void MockBluez::scriptNotify(const std::string& characteristicPath, const std::vector<NotifyOutcome>& outcomes) {
  std::vector<sdbus::Struct<std::uint32_t, std::string>> script;
  // Each outcome is sent as a struct of its delay in milliseconds and its how string.
  for (const auto& o : outcomes) script.emplace_back(static_cast<std::uint32_t>(o.delay.count()), o.how);
  proxy("/")
      .callMethod("ScriptNotify")
      .onInterface("org.bluez.Mock")
      .withArguments(sdbus::ObjectPath(characteristicPath), script);
}

void MockBluez::gattCache(const std::string& mode) {
  proxy("/").callMethod("GattCache").onInterface("org.bluez.Mock").withArguments(mode);
}

void MockBluez::dropLink(const std::string& devicePath) {
  proxy("/").callMethod("DropLink").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(devicePath));
}

void MockBluez::setPaired(const std::string& devicePath, bool paired) {
  proxy("/").callMethod("SetPaired").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(devicePath), paired);
}

// SIGSTOP freezes the mock so it answers nothing until resume(); end() still ends a paused mock.
void MockBluez::pause() {
  if (service_ > 0) ::kill(service_, SIGSTOP);
}

void MockBluez::resume() {
  if (service_ > 0) ::kill(service_, SIGCONT);
}

// dbusmock records each call as a timestamp and its arguments; only the arguments are kept.
std::vector<std::vector<sdbus::Variant>> MockBluez::methodCalls(const std::string& path, const std::string& method) {
  std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> calls;
  proxy(path).callMethod("GetMethodCalls").onInterface("org.freedesktop.DBus.Mock").withArguments(method).storeResultsTo(calls);
  std::vector<std::vector<sdbus::Variant>> out;
  for (const auto& call : calls) out.push_back(std::get<1>(call));
  return out;
}

std::vector<std::string> MockBluez::uniqueNames() {
  auto bus = sdbus::createProxy(*driver_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(":"); });
  return names;
}

// A separate connection to the given address; the callback captures this, so the watch must stay
// at its address. The count grows only while waitFor serves the connection.
MockBluez::SignalWatch::SignalWatch(const std::string& address, const std::string& rule)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
      match_(connection_->addMatch(rule, [this](sdbus::Message&) { ++seen_; })) {}

MockBluez::SignalWatch::~SignalWatch() {
  // The match goes before the connection it was registered on.
  match_.reset();
  connection_.reset();
}

bool MockBluez::SignalWatch::waitFor(std::size_t count, std::chrono::milliseconds bound) {
  return serveUntil(*connection_, [&] { return seen_ >= count; }, bound);
}

}  // namespace velmora::platform::bluetooth::bluez::testing
