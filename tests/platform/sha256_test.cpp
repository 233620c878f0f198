// SHA-256: whole files against sha256sum, the incremental hasher against published digests
// whatever the pieces it is fed, and the file errors' own messages.
#include "platform/sha256.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace velna::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;



// The same seed always gives the same bytes, so a failure repeats. Each byte is the low eight bits
// of one generator draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The digest sha256sum gives for the file.
std::string sha256sum(const fs::path& path) {
  // sha256sum prints the digest as 64 hex digits, then the file name, which is not read.
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A text that can never equal a digest, so the comparison fails.
  if (pipe == nullptr) return "popen failed";
  char line[65] = {};
  // Reads at most the 64 digest characters; a short read gives a shorter string that cannot match.
  const std::size_t n = std::fread(line, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(line, n);
}

TEST(Sha256File, MatchesSha256sumForEmptySmallAndMultiBufferFiles) {
  TempDir dir("velna-sha256");
  struct Case {
    std::string name;
    std::string content;
  };
  // The sizes sit on buffer edges: exactly one hasher buffer, and three buffers plus 17 bytes, so
  // the last read is short.
  const Case cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"one-buffer", random_bytes(kHashBufferSize, 1)},
      {"buffers-and-a-bit", random_bytes(3 * kHashBufferSize + 17, 2)},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto digest = sha256_file(dir / c.name);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error();
    EXPECT_EQ(*digest, sha256sum(dir / c.name)) << c.name;
  }
  // The known digest of no bytes, so the empty case does not rest on sha256sum alone.
  EXPECT_EQ(*sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, GivesTheOpenOrReadErrorsOwnMessage) {
  TempDir dir("velna-sha256");
  // Messages are the system's error text followed by the errno in parentheses: 2 for a missing
  // file, 21 for a directory.
  EXPECT_EQ(sha256_file(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sha256_file(dir.path()).error(), "Is a directory (os error 21)");
}

// The published test vectors, fed whole, byte by byte and in uneven pieces.
TEST(Sha256, GivesThePublishedDigestsWhateverThePieces) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.update(c.message);
    EXPECT_EQ(whole.finish(), c.digest);

    Sha256 pieces;
    std::string_view rest = c.message;
    // Piece sizes grow as 1, 4, 13, 40, 121 and so on, each cut to what is left: "abc" goes in as
    // "a" then "bc".
    for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
      const std::size_t n = std::min(size, rest.size());
      pieces.update(rest.substr(0, n));
      pieces.update({});  // an empty piece changes nothing
      rest.remove_prefix(n);
    }
    // The size names the case, since the million-byte message is too long to print.
    EXPECT_EQ(pieces.finish(), c.digest) << c.message.size() << " bytes";
  }
}

}  // namespace
}  // namespace velna::platform
