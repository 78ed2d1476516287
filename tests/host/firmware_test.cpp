// The README's firmware program as a host runs it: its own process, against a beacon cloud of
// the host's on loopback that serves the firmware record, the image and the confirmation. The
// simulated beacon takes the image, reboots, advertises its status, and the update is
// confirmed to the cloud with that status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostHttpServer.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"

extern char** environ;

namespace hostsuite {
namespace {

// Runs the program with its arguments; its standard output and exit status.
std::pair<std::string, int> run(std::vector<std::string> args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {"", -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  if (spawned != 0) return {out, -1};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {out, -1};
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(FirmwareFromAHost, TheReadmeProgramUpdatesTheBeaconAgainstTheHostsCloud) {
  std::string image(5000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
  namespace crypto = velmora::platform::crypto;
  const std::string hash = crypto::base64Encode(crypto::digest(crypto::DigestAlgorithm::SHA1, image));

  const auto file = std::filesystem::temp_directory_path() / ("host-firmware-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << image;

  HostHttpServer cloud;
  cloud.handle("/beacons/b-1/firmware/2.0.0", [&](const HostHttpServer::Request&) {
    return HostHttpServer::Reply{
        200, R"({"firmware":{"version":"2.0.0","otaFileHash":")" + hash + R"(","featureBitmask":512}})"};
  });
  cloud.handle("/beacons/b-1/firmware/2.0.0/ota", [&](const HostHttpServer::Request&) {
    return HostHttpServer::Reply{200, image};
  });
  cloud.handle("/beacons/b-1/versions/latest/futuresettings",
               [](const HostHttpServer::Request&) { return HostHttpServer::Reply{200, "{}"}; });
  cloud.handle("/beacons/b-1/versions/confirm",
               [](const HostHttpServer::Request&) { return HostHttpServer::Reply{200, "{}"}; });
  cloud.handle("/beacons/b-1", [](const HostHttpServer::Request&) {
    return HostHttpServer::Reply{200, R"({"beacon":{"id":"b-1","firmwareVersion":"2.0.0"}})"};
  });

  const auto [out, status] = run({README_FIRMWARE_UPDATE, cloud.baseUrl(), file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(out, "firmware updated\nimage installed: yes\n");
  EXPECT_EQ(status, 0);

  // The login reports the status block it read; the update's confirmation, last, carries
  // the status the rebooted beacon advertised (16 bytes of 5A).
  std::vector<std::string> confirmations;
  for (const auto& r : cloud.requests()) {
    if (r.method == "PUT" && r.path == "/beacons/b-1/versions/confirm") confirmations.push_back(r.query.at("status"));
  }
  const std::vector<std::uint8_t> status16(16, 0x5A);
  ASSERT_FALSE(confirmations.empty());
  EXPECT_EQ(confirmations.back(), crypto::base64Encode(status16));
  EXPECT_EQ(std::count(confirmations.begin(), confirmations.end(), crypto::base64Encode(status16)), 1);
  EXPECT_EQ(cloud.count("/beacons/b-1/firmware/2.0.0/ota"), 1u);
}

}  // namespace
}  // namespace hostsuite
