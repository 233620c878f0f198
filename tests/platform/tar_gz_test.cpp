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
#include <vector>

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

// CRC-32 of RFC 1952, bit by bit: the test's own reference for the header checksum.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A gzip header with the given flag byte and its optional fields, for a member whose body
// follows (FTEXT 1, FHCRC 2, FEXTRA 4, FNAME 8, FCOMMENT 16).
std::string gzip_header(unsigned flags) {
  std::string header = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 1, 2, 3, 4, 0, 3};
  if (flags & 4) header += std::string("\x06\x00" "AB\x02\x00xy", 8);  // one subfield
  if (flags & 8) header += std::string("pack.tar\0", 9);
  if (flags & 16) header += std::string("made for a test\0", 16);
  if (flags & 2) {
    const std::uint32_t crc = crc32_of(header);
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>((crc >> 8) & 0xff);
  }
  return header;
}

// Gives bytes in pieces that end at the given offsets, then the rest whole.
ByteSource source_cut_at(std::string bytes, std::vector<std::size_t> cuts) {
  cuts.push_back(bytes.size());
  return [bytes = std::move(bytes), cuts = std::move(cuts), offset = std::size_t{0},
          next = std::size_t{0}](char* buffer, std::size_t size) mutable
         -> std::expected<std::size_t, std::error_code> {
    while (next < cuts.size() && cuts[next] <= offset) ++next;
    const std::size_t end = next < cuts.size() ? cuts[next] : bytes.size();
    const std::size_t n = std::min(size, end - offset);
    bytes.copy(buffer, n, offset);
    offset += n;
    return n;
  };
}

TEST_F(TarGzTest, EveryHeaderFlagCombinationUnpacksWhereverTheHeaderIsCut) {
  const std::string plain = targz_of(work_ / "source", work_.path());
  ASSERT_EQ(plain.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)) << "a header without options";
  const std::string body = plain.substr(10);
  int run = 0;
  for (unsigned flags = 0; flags < 32; ++flags) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const std::string header = gzip_header(flags);
    const std::string stream = header + body;
    // The fixture itself must be a valid stream for gzip.
    const fs::path file = work_ / "flags.gz";
    std::ofstream(file, std::ios::binary) << stream;
    ASSERT_EQ(std::system(("gzip -t '" + file.string() + "'").c_str()), 0);

    std::vector<std::vector<std::size_t>> cut_sets;
    std::vector<std::size_t> byte_by_byte;
    for (std::size_t cut = 1; cut <= header.size(); ++cut) {
      cut_sets.push_back({cut});
      byte_by_byte.push_back(cut);
    }
    cut_sets.push_back(byte_by_byte);
    for (const auto& cuts : cut_sets) {
      const fs::path target = work_ / ("t" + std::to_string(run++));
      fs::create_directories(target);
      auto result = unpack_tar_gz(source_cut_at(stream, cuts), target);
      ASSERT_TRUE(result) << "cut at " << cuts.front() << " (" << cuts.size()
                          << " cuts): " << result.error().message;
      EXPECT_EQ(read_file(target / "folder" / "file"), "content");
      fs::remove_all(target);
    }
  }
}

TEST_F(TarGzTest, DamagedHeadersFailWhereverTheyAreCut) {
  const std::string body = targz_of(work_ / "source", work_.path()).substr(10);
  std::string bad_crc = gzip_header(2 | 8);
  bad_crc.back() ^= 1;
  std::string reserved_flag = gzip_header(0);
  reserved_flag[3] = '\x20';
  std::string other_method = gzip_header(0);
  other_method[2] = '\x07';
  const struct {
    std::string header;
    bool body_follows;
    std::string message;
  } cases[] = {
      {bad_crc, true, "corrupt gzip stream: checksum mismatch"},
      {reserved_flag, true, "corrupt gzip stream: invalid gzip header"},
      {other_method, true, "corrupt gzip stream: unsupported compression method"},
      {gzip_header(8 | 16).substr(0, 15), false, "corrupt gzip stream: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string stream = c.body_follows ? c.header + body : c.header;
    for (std::size_t cut = 1; cut < c.header.size(); ++cut) {
      auto result = unpack_tar_gz(source_cut_at(stream, {cut}), work_ / "target");
      ASSERT_FALSE(result) << "cut at " << cut;
      EXPECT_EQ(result.error().message, c.message) << "cut at " << cut;
    }
  }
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
