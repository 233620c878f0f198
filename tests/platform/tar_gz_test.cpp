// Unpacking a tar.gz from a byte source: what the source's own failure, an entry of a refused
// type and the end of the gzip stream look like to the caller. Unpacking real packs, escapes
// and full disks are tested through the pack installer's extract_pack.
#include "platform/tar_gz.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velna::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;



// The .tar.gz of folder as GNU tar and gzip make it (names "./...").
std::string targz_of(const fs::path& folder, const fs::path& scratch) {
  const fs::path out = scratch / "archive.tar.gz";
  const std::string command = "tar --sort=name -C '" + folder.string() + "' -cf - . | gzip -c > '" +
                              out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(out);
}

// Gives bytes in pieces of at most piece bytes; once they are used up, fails with
// error_after_end (0: plain end).
ByteSource source_of(std::string bytes, std::size_t piece, int error_after_end = 0) {
  return [bytes = std::move(bytes), piece, error_after_end, offset = std::size_t{0}](
             char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    if (offset == bytes.size() && error_after_end != 0) {
      return std::unexpected(std::error_code(error_after_end, std::system_category()));
    }
    const std::size_t n = std::min({size, piece, bytes.size() - offset});
    bytes.copy(buffer, n, offset);
    offset += n;
    return n;
  };
}

class TarGzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_ / "source" / "folder");
    std::ofstream(work_ / "source" / "folder" / "file") << "content";
    fs::create_directories(work_ / "target");
  }
  TempDir work_{"velna-tar-gz"};
};

TEST_F(TarGzTest, TheSourcesOwnErrorComesBackWithItsNumber) {
  std::string archive = targz_of(work_ / "source", work_.path());
  archive.resize(archive.size() / 2);
  auto result = unpack_tar_gz(source_of(archive, 7, ENOSPC), work_ / "target");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UnpackError::Kind::failed);
  EXPECT_EQ(result.error().code, std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(result.error().message, "");
}

TEST_F(TarGzTest, StopsAtTheEndOfTheGzipStream) {
  // The source fails if it is asked for anything after the stream.
  const std::string archive = targz_of(work_ / "source", work_.path());
  auto result = unpack_tar_gz(source_of(archive, 100, EIO), work_ / "target");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(work_ / "target" / "folder" / "file"), "content");
}

TEST_F(TarGzTest, RefusesAFifoByName) {
  const fs::path fifo = work_ / "source" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto result = unpack_tar_gz(source_of(targz_of(work_ / "source", work_.path()), 4096),
                              work_ / "target");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UnpackError::Kind::unsupported_entry);
  EXPECT_EQ(result.error().entry, "./fifo");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "target" / "fifo")));
}

TEST_F(TarGzTest, ATargetThatDoesNotExistIsAnOsError) {
  auto result = unpack_tar_gz(source_of(targz_of(work_ / "source", work_.path()), 4096),
                              work_ / "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UnpackError::Kind::failed);
  EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velna::platform
