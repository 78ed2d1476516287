/*
 * Encrypts and decrypts with AES-128 in ECB or CBC mode through the crypto library's cipher
 * interface; all four public functions hand a mode and a direction to run. run checks the key, IV
 * and data lengths before touching the library, so the one failure left for the final step is a
 * padding that does not check out. Every failure sets the optional Error and returns nullopt. The
 * cipher objects are fetched once and shared, while each call makes and frees a context of its
 * own.
 */
#include "platform/crypto/Aes.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string_view>

namespace velmora::platform::crypto {

namespace {

// Lets the unique_ptr in run free the context on every return path, the early failures included.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

enum class Mode { ECB, CBC };
enum class Direction { Encrypt, Decrypt };

// Starts every error description, so a message says which operation failed.
std::string_view name(Mode mode, Direction direction) {
  if (mode == Mode::ECB) return direction == Direction::Encrypt ? "AES-128-ECB encrypt" : "AES-128-ECB decrypt";
  return direction == Direction::Encrypt ? "AES-128-CBC encrypt" : "AES-128-CBC decrypt";
}

// Writes the error only when the caller passed somewhere to put it, and always yields nullopt so
// run can return the result directly.
std::optional<std::vector<std::uint8_t>> fail(Error* error, CryptoStatus status, std::string_view description) {
  if (error) *error = cryptoError(status, description);
  return std::nullopt;
}

// Fetched once each, not at every use (a fetch by name looks the cipher up under a lock):
// the cipher objects are immutable and shared by every thread.
const EVP_CIPHER* cipherOf(Mode mode) {
  static const EVP_CIPHER* const ecb = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    // Falls back to the built-in cipher when the fetch by name finds none.
    return fetched ? fetched : EVP_aes_128_ecb();
  }();
  static const EVP_CIPHER* const cbc = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return fetched ? fetched : EVP_aes_128_cbc();
  }();
  return mode == Mode::ECB ? ecb : cbc;
}

std::optional<std::vector<std::uint8_t>> run(Mode mode, Direction direction, std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data,
                                             AesPadding padding, Error* error) {
  const std::string_view what = name(mode, direction);
  if (key.size() != kAes128KeySize) {
    return fail(error, kCryptoKeySizeError, fmt::format("{}: the key is {} bytes, not 16", what, key.size()));
  }
  if (mode == Mode::CBC && iv.size() != kAesBlockSize) {
    return fail(error, kCryptoIVSizeError, fmt::format("{}: the IV is {} bytes, not 16", what, iv.size()));
  }
  // Input must be whole blocks when padding is off, and always when decrypting. Encrypting with
  // PKCS7 accepts any length: 20 bytes are padded to 32.
  const bool unpaddedInput = padding == AesPadding::None || direction == Direction::Decrypt;
  if (unpaddedInput && data.size() % kAesBlockSize != 0) {
    return fail(error, kCryptoAlignmentError,
                fmt::format("{}: {} bytes are not a whole number of 16-byte blocks", what, data.size()));
  }
  // Empty ciphertext passes the block check, since 0 % 16 is 0, but it has no last block to carry
  // the PKCS7 padding.
  if (direction == Direction::Decrypt && padding == AesPadding::PKCS7 && data.empty()) {
    return fail(error, kCryptoDecodeError, fmt::format("{}: no block to remove the padding from", what));
  }
  // Keeps data.size() plus one block within int. EVP_CipherUpdate takes its length as an int, and
  // the output buffer below adds one block.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kAesBlockSize) {
    return fail(error, kCryptoLibraryError, fmt::format("{}: {} bytes are too many", what, data.size()));
  }

  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = cipherOf(mode);
  const int encrypt = direction == Direction::Encrypt ? 1 : 0;
  if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(),
                                    mode == Mode::CBC ? iv.data() : nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), padding == AesPadding::PKCS7 ? 1 : 0) != 1) {
    return fail(error, kCryptoLibraryError, fmt::format("{}: the cipher could not be set up", what));
  }

  // Holds one spare block, because PKCS7 encryption of whole blocks adds a full block of padding:
  // 32 bytes in give 48 out.
  std::vector<std::uint8_t> out(data.size() + kAesBlockSize);
  int written = 0;
  // Empty input skips the update. Encrypting zero bytes with PKCS7 still yields one full padding
  // block from the final step.
  if (!data.empty() &&
      EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
    return fail(error, kCryptoLibraryError, fmt::format("{}: the cipher refused the data", what));
  }
  int last = 0;
  if (EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) {
    // With the lengths checked above, only a decrypted padding that does not check out fails here.
    return fail(error, kCryptoDecodeError, fmt::format("{}: the padding does not check out", what));
  }
  // Trims to what the update and final steps actually wrote. PKCS7 decryption of 32 bytes whose
  // padding is 4 bytes leaves 28.
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return out;
}

}  // namespace

// ECB takes no IV, so run gets an empty span and checks the IV only in CBC mode.
std::optional<std::vector<std::uint8_t>> aes128EcbEncrypt(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> data, AesPadding padding,
                                                          Error* error) {
  return run(Mode::ECB, Direction::Encrypt, key, {}, data, padding, error);
}

std::optional<std::vector<std::uint8_t>> aes128EcbDecrypt(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> data, AesPadding padding,
                                                          Error* error) {
  return run(Mode::ECB, Direction::Decrypt, key, {}, data, padding, error);
}

std::optional<std::vector<std::uint8_t>> aes128CbcEncrypt(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> data, AesPadding padding,
                                                          Error* error) {
  return run(Mode::CBC, Direction::Encrypt, key, iv, data, padding, error);
}

std::optional<std::vector<std::uint8_t>> aes128CbcDecrypt(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> iv,
                                                          std::span<const std::uint8_t> data, AesPadding padding,
                                                          Error* error) {
  return run(Mode::CBC, Direction::Decrypt, key, iv, data, padding, error);
}

}  // namespace velmora::platform::crypto
