// Pack files on disk: the parts reader, unpacking real GNU tar + gzip packs split at
// awkward places, entries that try to leave the target folder, full disks, "current.json" and
// pruning the engines folder.
#include "packs/pack_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "pack_test_files.h"

namespace velna::packs {
namespace {

using namespace test;

// ---------------------------------------------------------------------------------------------
// PartsReader

TEST(PartsReader, ReadsThePartsInOrderOnePartPerRead) {
  // Parts of 2, 0 and 5 bytes are read with a 4-byte buffer.
  TempDir dir;
  write_file(dir / "a", "ab");
  write_file(dir / "b", "");
  write_file(dir / "c", "cdefg");
  PartsReader reader({dir / "a", dir / "b", dir / "c"});
  char buffer[4];
  std::vector<std::string> reads;
  for (;;) {
    // Each read returns bytes from one part only: "ab" is not joined with "cd", the empty part
    // produces no read, and "cdefg" comes out as "cdef" and then "g".
    auto n = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error().message();
    // A zero count means the end of all parts, which is why an empty part must be skipped rather
    // than returned.
    if (*n == 0) break;
    reads.emplace_back(buffer, *n);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cdef", "g"}));
  EXPECT_EQ(*reader.read(buffer, sizeof buffer), 0u) << "the end stays the end";
}

// An unopenable part gives one error read, after which the reader moves on to the next part
// instead of stopping.
TEST(PartsReader, APartThatCannotBeOpenedLeavesTheListWithItsError) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "c", "c");
  PartsReader reader({dir / "a", dir / "missing", dir / "c"});
  char buffer[8];
  EXPECT_EQ(*reader.read(buffer, sizeof buffer), 1u);
  auto failed = reader.read(buffer, sizeof buffer);
  ASSERT_FALSE(failed);
  // The system error code compares equal to the portable errc condition.
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(*reader.read(buffer, sizeof buffer), 1u);
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(*reader.read(buffer, sizeof buffer), 0u);
}

// ---------------------------------------------------------------------------------------------
// io_error_code

TEST(IoErrorCode, FullStorageIsDiskFullEverythingElseItsOwnMessage) {
  // ENOSPC in either category, EDQUOT, and 39 or 112 in the Windows category all map to
  // "disk_full". Otherwise the error keeps its own message, or gets the system message with "(os
  // error N)" added when it has none.
  struct Case {
    IoError error;
    std::string expected;
  };
  const std::error_code no_code;
  const Case cases[] = {
      {{std::error_code(ENOSPC, std::system_category()), {}}, "disk_full"},
      {{std::error_code(ENOSPC, std::generic_category()), {}}, "disk_full"},
      {{std::error_code(EDQUOT, std::system_category()), {}}, "disk_full"},
      {{std::error_code(39, windows_error_category()), {}}, "disk_full"},
      {{std::error_code(112, windows_error_category()), {}}, "disk_full"},
      // The archive reader's wrapping of a full disk.
      {{std::error_code(ENOSPC, std::system_category()), "Write failed"}, "disk_full"},
      {{std::error_code(5, windows_error_category()), {}}, "Windows error 5"},
      // 39 and 112 are other errors in POSIX numbering.
      {{std::error_code(39, std::system_category()), {}}, "Directory not empty (os error 39)"},
      {{std::error_code(EACCES, std::system_category()), {}}, "Permission denied (os error 13)"},
      {{std::error_code(EIO, std::system_category()), "Write failed: Input/output error (os error 5)"},
       "Write failed: Input/output error (os error 5)"},
      {{no_code, "corrupt gzip stream: checksum mismatch"}, "corrupt gzip stream: checksum mismatch"},
  };
  for (const auto& c : cases) {
    // On failure the category name and value are printed, since the same number means different
    // things in different categories.
    EXPECT_EQ(io_error_code(c.error), c.expected) << c.error.code.category().name() << " "
                                                  << c.error.code.value();
  }
  // The overload taking a bare error_code follows the same mapping.
  EXPECT_EQ(io_error_code(std::error_code(ENOSPC, std::system_category())), "disk_full");
  EXPECT_EQ(io_error_code(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// extract_pack

// A pack tree with the kinds of entries an engine pack holds, and its expected result.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes umask so the stored modes can be compared exactly; TearDown restores the old value.
    old_umask_ = ::umask(022);
    source_ = scratch_ / "source";
    write_script(source_ / "velna-engine", "exit 0");
    // Incompressible data first, so that gzip stores it and the next tar header lies in the
    // compressed stream as it is.
    write_file(source_ / "a-large.bin", random_bytes(300 * 1000, 7));
    write_file(source_ / "lib" / "text.txt", std::string(100000, 'x') + "end");
    write_file(source_ / "lib" / "deep" / "er" / "small", "small");
    write_file(source_ / "lib" / "empty", "");
    // Given mode 04755 below, so the unpacking can be shown to drop set-id bits.
    write_file(source_ / "setuid-tool", "tool");
    ::chmod((source_ / "setuid-tool").c_str(), 04755);
    // Given mode 0600 below, so a restrictive mode can be shown to survive.
    write_file(source_ / "private", "p");
    ::chmod((source_ / "private").c_str(), 0600);
    // A relative link, which must stay relative and unresolved in the target.
    fs::create_symlink("text.txt", source_ / "lib" / "text-link");
    // A folder with no entries, which must still be created.
    fs::create_directories(source_ / "empty-dir");
    // touch uses local time, which is why mktime with tm_isdst = -1 builds the expected value. The
    // folder's time can only survive if it is set after its contents are written, since writing
    // into a folder changes its time.
    run("touch -h -d '2001-02-03 04:05:06' " + shell_quote((source_ / "lib" / "text.txt").string()) +
        " " + shell_quote((source_ / "lib" / "deep").string()));
    // The tree packed as gzip-compressed tar.
    pack_ = targz_of(source_, scratch_.path());
  }
  void TearDown() override { ::umask(old_umask_); }

  // Every entry below target as it should be after unpacking source_.
  void expect_unpacked(const fs::path& target) {
    EXPECT_EQ(read_file(target / "a-large.bin"), read_file(source_ / "a-large.bin"));
    EXPECT_EQ(read_file(target / "lib" / "text.txt"), read_file(source_ / "lib" / "text.txt"));
    EXPECT_EQ(read_file(target / "lib" / "deep" / "er" / "small"), "small");
    EXPECT_TRUE(fs::is_regular_file(target / "lib" / "empty"));
    EXPECT_EQ(fs::file_size(target / "lib" / "empty"), 0u);
    EXPECT_TRUE(fs::is_directory(target / "empty-dir"));
    ASSERT_TRUE(fs::is_symlink(target / "lib" / "text-link"));
    EXPECT_EQ(fs::read_symlink(target / "lib" / "text-link"), "text.txt");
    struct stat info {};
    ASSERT_EQ(::stat((target / "velna-engine").c_str(), &info), 0);
    // Mode 0755 is the script's mode under umask 022.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "the engine stays executable";
    ASSERT_EQ(::stat((target / "setuid-tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "no set-id bits";
    ASSERT_EQ(::stat((target / "private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // tm_year counts from 1900 and tm_mon from 0, so these fields give 2001-02-03 04:05:06 in
    // local time.
    struct tm when {};
    when.tm_year = 2001 - 1900;
    when.tm_mon = 1;
    when.tm_mday = 3;
    when.tm_hour = 4;
    when.tm_min = 5;
    when.tm_sec = 6;
    when.tm_isdst = -1;
    const time_t expected = ::mktime(&when);
    ASSERT_EQ(::stat((target / "lib" / "text.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, expected) << "file times are applied";
    ASSERT_EQ(::stat((target / "lib" / "deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, expected) << "folder times are applied";
  }

  TempDir scratch_;
  fs::path source_;
  std::string pack_;
  mode_t old_umask_ = 022;
};

TEST_F(ExtractTest, UnpacksTheSameWhereverThePartsAreCut) {
  // One-byte parts through the first compressed bytes cut the gzip header and the encoding of
  // the first two tar headers ("./" and "./a-large.bin") at every byte.
  constexpr std::size_t kByteByByte = 600;
  // The first 600 compressed bytes are decompressed on their own to check that they cover two
  // 512-byte tar blocks. gzip fails on the cut stream, so its error is hidden and "; true" keeps
  // the command from failing.
  write_file(scratch_ / "prefix", pack_.substr(0, kByteByByte));
  run("gzip -dc < " + shell_quote((scratch_ / "prefix").string()) + " 2>/dev/null | wc -c > " +
      shell_quote((scratch_ / "prefix-size").string()) + "; true");
  ASSERT_GE(std::stoul(read_file(scratch_ / "prefix-size")), 2u * 512)
      << "the first compressed bytes were expected to hold both headers";
  std::vector<std::size_t> byte_by_byte;
  // Cuts at 1 to 599 make 599 one-byte parts followed by the rest of the pack.
  for (std::size_t i = 1; i < kByteByByte; ++i) byte_by_byte.push_back(i);
  const std::size_t middle = pack_.size() / 2;
  // Each layout is a list of cut offsets; repeated offsets and offsets at 0 or at the end produce
  // empty parts.
  const std::vector<std::vector<std::size_t>> layouts = {
      {},                                    // one part
      {0},                                   // an empty first part
      {1, 3, 4, 9, 10},                      // inside the gzip header
      byte_by_byte,                          // inside the first tar headers, byte by byte
      {middle, middle, middle + 1},          // an empty part in the middle
      {pack_.size() - 8, pack_.size() - 3},  // inside the gzip trailer
      {middle, pack_.size()},                // an empty last part
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE("layout " + std::to_string(i));
    TempDir work;
    auto parts = split_into_parts(pack_, layouts[i], work / "parts");
    // Every layout must give exactly the same tree.
    auto result = extract_pack(parts, work / "target.staging");
    ASSERT_TRUE(result) << result.error();
    expect_unpacked(work / "target.staging");
  }
}

TEST_F(ExtractTest, UmaskAppliesToTheStoredModes) {
  ::umask(077);
  TempDir work;
  auto parts = split_into_parts(pack_, {}, work / "parts");
  ASSERT_TRUE(extract_pack(parts, work / "target"));
  struct stat info {};
  ASSERT_EQ(::stat((work / "target" / "velna-engine").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Old files in the target are removed first. The link in it is removed as a link, so the folder it
// points to keeps its files.
TEST_F(ExtractTest, EmptiesTheTargetFirstAndNeverFollowsALinkThere) {
  TempDir work;
  write_file(work / "target" / "left-over", "old");
  write_file(work / "target" / "velna-engine", "old engine");
  write_file(work / "elsewhere" / "keep-me", "k");
  fs::create_directory_symlink(work / "elsewhere", work / "target" / "link-out");
  auto parts = split_into_parts(pack_, {}, work / "parts");
  ASSERT_TRUE(extract_pack(parts, work / "target"));
  EXPECT_FALSE(fs::exists(work / "target" / "left-over"));
  // symlink_status checks the link itself without following it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "target" / "link-out")));
  EXPECT_EQ(read_file(work / "elsewhere" / "keep-me"), "k");
  expect_unpacked(work / "target");
}

TEST_F(ExtractTest, DamagedOrMissingPartsFailWithTheirCause) {
  TempDir work;
  auto parts = split_into_parts(pack_, {pack_.size() / 2}, work / "parts");

  fs::rename(parts[1], work / "moved");
  // A missing part surfaces as its OS error text.
  EXPECT_EQ(extract_pack(parts, work / "t1").error(), "No such file or directory (os error 2)");
  fs::rename(work / "moved", parts[1]);

  std::string damaged = pack_;
  damaged[damaged.size() - 6] ^= 0x55;  // inside the stored length of the trailer
  auto damaged_parts = split_into_parts(damaged, {}, work / "damaged");
  EXPECT_EQ(extract_pack(damaged_parts, work / "t2").error(), "corrupt gzip stream: checksum mismatch");

  // Cutting the last four bytes leaves the stream unfinished.
  auto truncated = split_into_parts(pack_.substr(0, pack_.size() - 4), {}, work / "truncated");
  EXPECT_EQ(extract_pack(truncated, work / "t3").error(),
            "corrupt gzip stream: unexpected end of data");

  auto not_gzip = split_into_parts(std::string(100, 'z'), {}, work / "not-gzip");
  // One hundred 'z' bytes do not start like a gzip stream.
  EXPECT_EQ(extract_pack(not_gzip, work / "t4").error(), "corrupt gzip stream: invalid gzip header");

  // A gzip stream that holds no tar archive.
  write_file(work / "plain" / "text", std::string(5000, 'q'));
  run("gzip -c " + shell_quote((work / "plain" / "text").string()) + " > " +
      shell_quote((work / "plain" / "text.gz").string()));
  // Valid gzip but not tar. Only "format" is checked, since the rest of the message comes from the
  // archive reader.
  auto result = extract_pack({work / "plain" / "text.gz"}, work / "t5");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("format"), std::string::npos) << result.error();
}

// Which engine file the top of the unpacked folder must hold.
TEST(ExtractPack, NeedsAnEngineFileAtTheTop) {
  // The top of the unpacked folder must hold "velna-engine.exe" or "velna-engine" as a file. The
  // same name in a sub-folder, or as a folder, fails with "engine_pack_incomplete".
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool passes;
  };
  const Case cases[] = {
      {"exe", [](const fs::path& s) { write_file(s / "velna-engine.exe", "e"); }, true},
      {"no extension", [](const fs::path& s) { write_script(s / "velna-engine", "exit 0"); }, true},
      {"only in a sub-folder",
       [](const fs::path& s) { write_file(s / "bin" / "velna-engine.exe", "e"); }, false},
      {"a folder named like the engine",
       [](const fs::path& s) { fs::create_directories(s / "velna-engine.exe" / "x"); }, false},
      {"nothing", [](const fs::path& s) { write_file(s / "readme", "r"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    c.make(work / "source");
    // Each tree is packed as a single part.
    auto parts = split_into_parts(targz_of(work / "source", work.path()), {}, work / "parts");
    auto result = extract_pack(parts, work / "target");
    if (c.passes) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(result.error(), "engine_pack_incomplete");
    }
  }
}

// Entries that would land outside the target folder fail the unpacking and write nothing there.
class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file that an escaping entry would reach; the engine file in source makes sure any
    // failure comes from the escape checks.
    write_file(work_ / "outside" / "secret", "secret");
    write_file(work_ / "source" / "velna-engine.exe", "engine");
  }
  std::string tar_path() const { return (work_ / "pack.tar").string(); }
  // Compresses pack.tar and unpacks it into work/engines/pack.staging.
  std::expected<void, std::string> unpack() {
    run("gzip -c " + shell_quote(tar_path()) + " > " + shell_quote(tar_path() + ".gz"));
    return extract_pack({tar_path() + ".gz"}, work_ / "engines" / "pack.staging");
  }
  // The outside folder must still hold only the unchanged secret with a single link, and nothing
  // named "evil" may appear beside the target.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_ / "outside")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(work_ / "outside" / "secret"), "secret");
    EXPECT_EQ(fs::hard_link_count(work_ / "outside" / "secret"), 1u);
    EXPECT_FALSE(fs::exists(work_ / "engines" / "evil"));
  }
  std::string q(const fs::path& p) const { return shell_quote(p.string()); }

  TempDir work_;
};

TEST_F(EscapeTest, ParentReference) {
  write_file(work_ / "source" / "evil", "evil");
  // -P keeps the leading "../" that the transform puts into the stored name of "evil".
  run("tar -P -C " + q(work_ / "source") + " -cf " + q(tar_path()) +
      " --transform 's,^evil$,../../outside/evil,' velna-engine.exe evil");
  auto result = unpack();
  ASSERT_FALSE(result);
  // The error names the stored path as it appears in the pack.
  EXPECT_EQ(result.error(), "engine pack entry leads outside the target folder: ../../outside/evil");
  expect_outside_untouched();
}

TEST_F(EscapeTest, AbsolutePath) {
  write_file(work_ / "source" / "evil", "evil");
  const std::string absolute = (work_ / "outside" / "evil").string();
  run("tar -P -C " + q(work_ / "source") + " -cf " + q(tar_path()) + " --transform 's,^evil$," +
      absolute + ",' velna-engine.exe evil");
  auto result = unpack();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "engine pack entry leads outside the target folder: " + absolute);
  expect_outside_untouched();
}

TEST_F(EscapeTest, FileWrittenThroughALinkThatPointsOut) {
  // First a link to the outside folder, then a file below the link's name.
  fs::create_directories(work_ / "with-link");
  // The archive first stores "link" as a link to the outside folder, then "link/evil", taken from
  // a real folder of the same name.
  fs::create_directory_symlink(work_ / "outside", work_ / "with-link" / "link");
  write_file(work_ / "with-dir" / "link" / "evil", "evil");
  run("tar -C " + q(work_ / "source") + " -cf " + q(tar_path()) + " velna-engine.exe");
  // Appending with -rf keeps the entries in this order, so the link already exists when
  // "link/evil" is unpacked.
  run("tar -C " + q(work_ / "with-link") + " -rf " + q(tar_path()) + " link");
  run("tar -C " + q(work_ / "with-dir") + " -rf " + q(tar_path()) + " link/evil");
  auto result = unpack();
  ASSERT_FALSE(result);
  // Only the phrase is checked, since this message comes from the archive reader.
  EXPECT_NE(result.error().find("Cannot extract through symlink"), std::string::npos)
      << result.error();
  expect_outside_untouched();
}

TEST_F(EscapeTest, HardLinkToAPathOutside) {
  // GNU tar never writes such a link target, so the stored one is rewritten in the header.
  const std::string outside_target = "../../outside/secret";
  const std::string placeholder(outside_target.size(), 'a');
  // "hard" is stored as a hard link to this name, whose field is overwritten further down.
  write_file(work_ / "source" / placeholder, "inside");
  fs::create_hard_link(work_ / "source" / placeholder, work_ / "source" / "hard");
  run("tar -C " + q(work_ / "source") + " -cf " + q(tar_path()) + " velna-engine.exe " +
      placeholder + " hard");
  std::string tar = read_file(tar_path());
  // The entry's name field begins its 512-byte ustar header, so the search finds the start of the
  // header.
  const std::size_t header = tar.find(std::string("hard\0", 5));
  ASSERT_NE(header, std::string::npos);
  // Offset 156 is the ustar type flag, and '1' marks a hard link.
  ASSERT_EQ(tar[header + 156], '1') << "a hard-link entry";
  // The 100-byte link-name field at offset 157 receives the outside target.
  patch_tar_header(tar, header, 157, 100, outside_target);
  write_file(tar_path(), tar);

  auto result = unpack();
  ASSERT_FALSE(result);
  // Both the entry name and its target are reported.
  EXPECT_EQ(result.error(),
            "engine pack hard link leads outside the target folder: hard -> ../../outside/secret");
  expect_outside_untouched();
}

TEST_F(EscapeTest, HardLinkToAnAbsolutePath) {
  // An absolute link target is rejected just like a relative one that climbs out.
  const std::string outside_target = (work_ / "outside" / "secret").string();
  const std::string placeholder = "p";
  write_file(work_ / "source" / placeholder, "inside");
  fs::create_hard_link(work_ / "source" / placeholder, work_ / "source" / "hard");
  run("tar -C " + q(work_ / "source") + " -cf " + q(tar_path()) + " velna-engine.exe p hard");
  std::string tar = read_file(tar_path());
  const std::size_t header = tar.find(std::string("hard\0", 5));
  ASSERT_NE(header, std::string::npos);
  patch_tar_header(tar, header, 157, 100, outside_target);
  write_file(tar_path(), tar);

  auto result = unpack();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "engine pack hard link leads outside the target folder: hard -> " + outside_target);
  expect_outside_untouched();
}

// A relative link and a hard link that both stay inside unpack normally.
TEST_F(EscapeTest, LinksThatStayInsideAreFine) {
  fs::create_directories(work_ / "source" / "lib");
  write_file(work_ / "source" / "lib" / "libx.so.1", "lib");
  fs::create_symlink("libx.so.1", work_ / "source" / "lib" / "libx.so");
  fs::create_hard_link(work_ / "source" / "lib" / "libx.so.1", work_ / "source" / "copy");
  run("tar -C " + q(work_ / "source") + " -cf " + q(tar_path()) + " .");
  ASSERT_TRUE(unpack());
  const fs::path staging = work_ / "engines" / "pack.staging";
  EXPECT_EQ(read_file(staging / "lib" / "libx.so"), "lib");
  EXPECT_EQ(read_file(staging / "copy"), "lib");
  // A count of two shows the copy was made as a real hard link and not as a second file.
  EXPECT_EQ(fs::hard_link_count(staging / "copy"), 2u);
}

TEST(ExtractPackDiskFull, AFullDiskIsDiskFull) {
  SmallTmpfs small("1m");
  VELNA_NEED_SMALL_TMPFS(small);
  TempDir work;
  write_file(work / "source" / "velna-engine.exe", "e");
  // Random data barely compresses, so 2 MiB of it cannot fit the 1 MiB file system.
  write_file(work / "source" / "big.bin", random_bytes(2 * 1024 * 1024, 3));
  auto parts = split_into_parts(targz_of(work / "source", work.path()), {}, work / "parts");
  EXPECT_EQ(extract_pack(parts, small.path() / "engines" / "pack.staging").error(), "disk_full");
}

// ---------------------------------------------------------------------------------------------
// current.json and pruning

TEST(CurrentJsonText, IsTheExactRecordText) {
  // The format is fixed: two-space indent, keys in the order variant, version, dir, and no final
  // newline.
  EXPECT_EQ(current_json_text({"cuda", "1.2.0", "cuda-1.2.0"}),
            "{\n  \"variant\": \"cuda\",\n  \"version\": \"1.2.0\",\n  \"dir\": \"cuda-1.2.0\"\n}");
  EXPECT_EQ(current_json_text({"a\"b\\c", "\n\x01", "\xc3\xa9"}),
            "{\n  \"variant\": \"a\\\"b\\\\c\",\n  \"version\": \"\\n\\u0001\",\n  \"dir\": \"\xc3\xa9\"\n}");
}

TEST(WriteCurrent, ReplacesTheRecordWholeThroughTheTemporaryFile) {
  TempDir work;
  write_file(work / "current.json", "{\"variant\": \"old\", \"version\": \"0\", \"dir\": \"old-0\", \"x\": 1}");
  // The leftover temporary file is longer than the new text, so the result can only match if the
  // temporary file is rewritten from empty.
  write_file(work / "current.json.tmp", "left over from a crash, longer than the new text ...........");
  ASSERT_TRUE(write_current(work.path(), {"cpu", "1.0.0", "cpu-1.0.0"}));
  // The whole text is replaced, so the extra key "x" is gone; the temporary file is then renamed
  // away.
  EXPECT_EQ(read_file(work / "current.json"), current_json_text({"cpu", "1.0.0", "cpu-1.0.0"}));
  EXPECT_FALSE(fs::exists(work / "current.json.tmp"));
  // The one reader accepts what was written.
  write_file(work / "cpu-1.0.0" / "velna-engine", "e");
  EXPECT_EQ(engine::read_current(work.path()), (engine::Installed{"cpu", "1.0.0", "cpu-1.0.0"}));
}

TEST(WriteCurrent, FailuresLeaveThePreviousRecord) {
  TempDir work;
  write_file(work / "current.json", "previous");
  // The rename cannot replace a folder of that name... here the temporary name is a folder.
  fs::create_directories(work / "current.json.tmp");
  // The failure is reported as the OS message with its number.
  EXPECT_EQ(write_current(work.path(), {"cpu", "1", "cpu-1"}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(work / "current.json"), "previous");
}

TEST(WriteCurrent, AFullDiskIsDiskFull) {
  SmallTmpfs small("256k");
  VELNA_NEED_SMALL_TMPFS(small);
  write_file(small.path() / "current.json", "previous");
  // Uses up the remaining space so writing the temporary file fails before any rename.
  small.fill();
  EXPECT_EQ(write_current(small.path(), {"cpu", "1", "cpu-1"}).error(), "disk_full");
  EXPECT_EQ(read_file(small.path() / "current.json"), "previous");
}

TEST(PruneEnginesDir, RemovesFoldersButTheKeptOneAndDownloadNeverFollowingLinks) {
  // Runs once without a kept folder and once keeping cpu-1.0.0.
  for (const bool with_keep : {false, true}) {
    SCOPED_TRACE(with_keep ? "keeping cpu-1.0.0" : "keeping nothing");
    TempDir work;
    const fs::path engines = work / "engines";
    write_file(engines / "cpu-1.0.0" / "velna-engine", "e");
    write_file(engines / "cuda-2.0.0.staging" / "x", "x");
    write_file(engines / "download" / "cpu-1.0.0" / "p1", "p");
    // Differs from "download" only in case, and is removed like any other folder.
    write_file(engines / "Download" / "x", "x");
    write_file(engines / "current.json", "{}");
    write_file(engines / "current.json.tmp", "{");
    write_file(engines / "notes", "n");
    write_file(work / "outside" / "keep-me", "k");
    // A link to a folder is removed as a link; "outside" and its file must survive.
    fs::create_directory_symlink(work / "outside", engines / "link-to-folder");
    fs::create_directories(engines / "holds-a-link");
    fs::create_directory_symlink(work / "outside", engines / "holds-a-link" / "inner");
    fs::create_symlink(work / "outside" / "keep-me", engines / "link-to-file");

    // Folders and links to folders are removed, except the kept name and "download". Plain files
    // and the link to a file stay.
    prune_engines_dir(engines, with_keep ? std::optional<std::string>("cpu-1.0.0") : std::nullopt);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(engines)) {
      left.push_back(entry.path().filename().string());
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"current.json", "current.json.tmp", "download",
                                         "link-to-file", "notes"};
    if (with_keep) expected.insert(expected.begin(), "cpu-1.0.0");
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_file(work / "outside" / "keep-me"), "k");
    EXPECT_EQ(read_file(engines / "download" / "cpu-1.0.0" / "p1"), "p");
  }
}

TEST(PruneEnginesDir, AMissingFolderIsNoFailure) {
  TempDir work;
  // A missing folder is neither an error nor created.
  prune_engines_dir(work / "missing", std::nullopt);
  EXPECT_FALSE(fs::exists(work / "missing"));
}

}  // namespace
}  // namespace velna::packs
