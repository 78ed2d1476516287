#include "platform/crypto/Digest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace velmora::platform::crypto {

namespace {

// Fetched once each, not at every digest (a fetch by name looks the algorithm up under a
// lock): the method objects are immutable and shared by every thread.
const EVP_MD* fetched(const char* name, const EVP_MD* builtIn) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : builtIn;
}

const EVP_MD* method(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: {
      static const EVP_MD* const md = fetched("MD5", EVP_md5());
      return md;
    }
    case DigestAlgorithm::SHA1: {
      static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
      return md;
    }
    case DigestAlgorithm::SHA256: break;
    case DigestAlgorithm::SHA512: {
      static const EVP_MD* const md = fetched("SHA512", EVP_sha512());
      return md;
    }
  }
  static const EVP_MD* const sha256 = fetched("SHA256", EVP_sha256());
  return sha256;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return 16;
    case DigestAlgorithm::SHA1: return 20;
    case DigestAlgorithm::SHA256: return 32;
    case DigestAlgorithm::SHA512: return 64;
  }
  return 0;
}

struct Digester::Impl {
  DigestAlgorithm algorithm;
  std::unique_ptr<EVP_MD_CTX, ContextFree> context{EVP_MD_CTX_new()};

  void start() {
    // Failing to set up a built-in digest means the crypto library itself is unusable.
    if (!context || EVP_DigestInit_ex(context.get(), method(algorithm), nullptr) != 1) {
      throw std::runtime_error("the digest could not be started");
    }
  }
};

Digester::Digester(DigestAlgorithm algorithm) : impl_(std::make_unique<Impl>(Impl{algorithm})) { impl_->start(); }

Digester::~Digester() = default;

void Digester::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->context.get(), bytes.data(), bytes.size());
}

std::vector<std::uint8_t> Digester::finish() {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->context.get(), out.data(), &length);
  out.resize(length);
  impl_->start();
  return out;
}

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, method(algorithm), nullptr) != 1) {
    throw std::runtime_error("the digest could not be computed");
  }
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, std::string_view text) {
  return digest(algorithm, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> digestOfFile(DigestAlgorithm algorithm, const std::filesystem::path& path) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer (reads of a regular
  // file ignore it). The opened descriptor says what the path is, and anything but a regular
  // file (a pipe, a device such as /dev/zero that never ends, a directory) is refused unread.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } const opened{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  const int fd = opened.fd;
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Digester digester(algorithm);
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digester.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digester.finish();
}

std::string lowercaseHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace velmora::platform::crypto
