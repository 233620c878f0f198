/*
 * Computes SHA-256 through OpenSSL's EVP interface. Sha256 owns an EVP digest context behind a
 * private struct; update() feeds it and finish() reads it once as lower-case hex. sha256_file
 * opens a file and streams it through one heap buffer into a Sha256. It returns the digest or the
 * OS error text.
 */
#include "platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/os_error.h"

namespace velna::platform {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

// EVP_MD_CTX_new may return null; that and a failed init both throw, so a constructed hasher
// always holds an initialized context.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest, &length);
  return lower_hex(digest, length);
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_file{fd};

  // Held in an optional so that the constructor's exception can be caught here and returned as the
  // error text instead of escaping.
  std::optional<Sha256> hasher;
  try {
    hasher.emplace();
  } catch (const std::runtime_error& error) {
    return std::unexpected(error.what());
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kHashBufferSize);
    if (n < 0) {
      // An interrupted read is retried; a read of zero bytes is the end of the file.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    hasher->update({buffer.get(), static_cast<std::size_t>(n)});
  }
  return hasher->finish();
}

}  // namespace velna::platform
