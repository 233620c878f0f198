// SHA-256 digests as 64 lower-case hexadecimal characters: of a whole file, or of bytes handed
// over piece by piece (a download hashed while it arrives).
//
//   platform::Sha256 hasher;
//   hasher.update(chunk);  ...
//   std::string digest = hasher.finish();
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velna::platform {

// Hashing a file reads through one buffer of this size.
inline constexpr std::size_t kHashBufferSize = 1024 * 1024;

// An incremental SHA-256. One thread at a time; finish() ends it.
class Sha256 {
 public:
  // Throws std::runtime_error("SHA-256 is not available") when the crypto library cannot
  // provide the digest, which only a broken installation does.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything handed to update(); the hasher is used up.
  std::string finish();

 private:
  struct Context;  // the crypto library's state, kept out of this header
  std::unique_ptr<Context> context_;
};

// SHA-256 of the whole file, or the open or read error's own message
// ("No such file or directory (os error 2)").
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace velna::platform
