// Download names: the page's suggested name made safe, numbering of taken names, and the move
// into place that never replaces a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "platform/download_names.h"
#include "temp_dir.h"

namespace velna::platform {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNamesTest, SuggestedNamesAreMadeSafe) {
  const std::string long_stem(300, 'a');
  const std::string long_accents = [] {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "\xc3\xa9";  // é, two bytes each
    return text;
  }();
  struct Case {
    std::string suggested;
    std::string expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"...", "download"},
      {"   ", "download"},
      {".bashrc", "bashrc"},
      {"..victimrc", "victimrc"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b.txt", "a_b.txt"},
      {"a\nb\tc\x7f" "d.txt", "a_b_c_d.txt"},
      {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
      {"c1\xc2\x85" "x.txt", "c1_x.txt"},
      {"bad\xff" "utf8.txt", "bad\xef\xbf\xbdutf8.txt"},
      {"name.txt. . ", "name.txt"},
      {"  spaced name.txt", "spaced name.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {long_stem + ".txt", std::string(196, 'a') + ".txt"},
      // Shortened at a character boundary: after "x", 97 two-byte characters fit in 196 bytes.
      {"x" + long_accents + ".txt", "x" + long_accents.substr(0, 194) + ".txt"},
      // Format characters and the line and paragraph separators go like controls: the
      // right-to-left override would show this name as "invoicehs.pdf".
      {"invoice\u202Efdp.sh", "invoice_fdp.sh"},
      {"\uFEFFa\u200Bb\u2066c\u2069d\u2028e\u2029f\u00ADg.txt", "_a_b_c_d_e_f_g.txt"},
      // A cut that lands on blanks and dots leaves none at the end, also where the extension
      // is too long to keep.
      {std::string(190, 'a') + std::string(30, ' ') + std::string(20, 'b'), std::string(190, 'a')},
      {std::string(195, 'a') + " . . . " + std::string(20, 'b'), std::string(195, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_download_name(c.suggested), c.expected) << "suggested: " << c.suggested;
  }
}

TEST(DownloadNamesTest, NumbersGoBeforeTheExtension) {
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  } cases[] = {
      {"a.txt", 0, "a.txt"},           {"a.txt", 1, "a (1).txt"},
      {"a.txt", 12, "a (12).txt"},     {"noext", 2, "noext (2)"},
      {"b.tar.gz", 1, "b (1).tar.gz"}, {"b.tar.zst", 1, "b (1).tar.zst"},
      {"x.tar", 1, "x (1).tar"},       {"v1.2.zip", 1, "v1.2 (1).zip"},
      {"a.b.c", 3, "a.b (3).c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_download_name(c.name, c.n), c.expected) << c.name << " " << c.n;
  }
}

TEST(DownloadNamesTest, TemporaryNamesAreHiddenAndUnused) {
  test::TempDir dir;
  const auto first = temporary_download_path(dir.path(), "a.txt");
  EXPECT_EQ(first.parent_path(), dir.path());
  EXPECT_TRUE(first.filename().string().starts_with(".a.txt."));
  EXPECT_TRUE(first.filename().string().ends_with(".part"));
  EXPECT_FALSE(fs::exists(first));
  test::write_file(first, "taken");
  for (int i = 0; i < 20; ++i) EXPECT_NE(temporary_download_path(dir.path(), "a.txt"), first);
}

// Both the name we write under and the web view's name beside it must be free: the web view
// replaces what is at its own name.
TEST(DownloadNamesTest, TemporaryNamesSkipTagsWhoseEitherNameIsTaken) {
  test::TempDir dir;
  test::write_file(dir / ".a.txt.00000001.part", "ours, of a download in progress");
  test::write_file(dir / ".a.txt.0000000a.part.wkdownload", "the web view's, in progress");
  fs::create_directory(dir / ".a.txt.0000abcd.part.wkdownload");
  fs::create_symlink(dir / "nowhere", dir / ".a.txt.ffffffff.part.wkdownload");
  const std::vector<std::uint32_t> tags = {0x1, 0xa, 0xabcd, 0xffffffff, 0x2f};
  std::size_t drawn = 0;
  const auto path = temporary_download_path(dir.path(), "a.txt", [&] { return tags.at(drawn++); });
  EXPECT_EQ(path, dir / ".a.txt.0000002f.part");
  EXPECT_EQ(drawn, tags.size());
}

TEST(DownloadNamesTest, LeftoversAreOnlyTheTemporaryNames) {
  struct Case {
    std::string name;
    bool leftover;
  } cases[] = {
      {".take1.wav.0123abcd.part", true},
      {".take1.wav.0123abcd.part.wkdownload", true},
      {".a.ffffffff.part", true},
      {".name with blanks (1).tar.gz.00000000.part", true},
      {".caf\xc3\xa9.txt.9abcdef0.part.wkdownload", true},
      // near misses that stay
      {".notes.part", false},
      {".foo.part", false},
      {".take1.wav.0123ABCD.part", false},       // upper-case tag
      {".take1.wav.0123abc.part", false},        // seven digits
      {".take1.wav.0123abcde.part", false},      // nine digits
      {".take1.wav.0123abcg.part", false},       // not hex
      {".take1.wav0123abcd.part", false},        // no dot before the tag
      {"..0123abcd.part", false},                // no name
      {".0123abcd.part", false},
      {"..hidden.0123abcd.part", false},         // a name we never make
      {"take1.wav.0123abcd.part", false},        // not hidden
      {".take1.wav.0123abcd.part.wkdownload.1", false},
      {".take1.wav.0123abcd.partial", false},
      {".take1.wav.0123abcd.part.wk", false},
      {".take1.wav.0123abcd.wkdownload", false},
      {".take1.wav.0123abcd.part.wkdownload.wkdownload", false},
      {".bashrc", false},
      {"take1.wav", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_download_leftover(c.name), c.leftover) << c.name;
}

// A real folder after a cut-short run: only the regular files named as leftovers go.
TEST(DownloadNamesTest, RemovingLeftoversKeepsEverythingElse) {
  test::TempDir dir;
  const fs::path folder = dir / "Downloads";
  const std::vector<std::string> leftovers = {".take1.wav.0123abcd.part",
                                              ".take1.wav.0123abcd.part.wkdownload",
                                              ".report.pdf.deadbeef.part"};
  const std::vector<std::string> kept = {".notes.part", ".take1.wav.0123ABCD.part",
                                         "take1.wav.0123abcd.part", ".bashrc", "take1.wav"};
  for (const auto& name : leftovers) test::write_file(folder / name, "partial bytes");
  for (const auto& name : kept) test::write_file(folder / name, "the user's");
  // A folder, a link to a file outside and a link to a folder, all with leftover names.
  test::write_file(dir / "outside.txt", "the user's file elsewhere");
  fs::create_directories(folder / ".box.00000000.part" / "inner");
  test::write_file(folder / ".box.00000000.part" / ".in.00000000.part", "inside a folder");
  fs::create_symlink(dir / "outside.txt", folder / ".link.11111111.part");
  fs::create_directory(dir / "elsewhere");
  test::write_file(dir / "elsewhere" / ".x.22222222.part", "behind a folder link");
  fs::create_directory_symlink(dir / "elsewhere", folder / ".dir.33333333.part.wkdownload");

  auto removed = remove_download_leftovers(folder);
  std::ranges::sort(removed);
  std::vector<fs::path> expected;
  for (const auto& name : leftovers) expected.push_back(folder / name);
  std::ranges::sort(expected);
  EXPECT_EQ(removed, expected);

  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
  for (const auto& name : kept) EXPECT_EQ(test::read_file(folder / name), "the user's") << name;
  EXPECT_EQ(test::read_file(folder / ".box.00000000.part" / ".in.00000000.part"),
            "inside a folder");
  EXPECT_TRUE(fs::is_directory(folder / ".box.00000000.part" / "inner"));
  EXPECT_TRUE(fs::is_symlink(folder / ".link.11111111.part"));
  EXPECT_EQ(test::read_file(dir / "outside.txt"), "the user's file elsewhere");
  EXPECT_TRUE(fs::is_symlink(folder / ".dir.33333333.part.wkdownload"));
  EXPECT_EQ(test::read_file(dir / "elsewhere" / ".x.22222222.part"), "behind a folder link");

  // A folder that is not there is nothing to clean.
  EXPECT_TRUE(remove_download_leftovers(dir / "missing").empty());
}

TEST(DownloadNamesTest, PlacingNeverReplacesAndNumbersTakenNames) {
  test::TempDir dir;
  const fs::path folder = dir / "Downloads";
  fs::create_directories(folder);
  test::write_file(folder / "a.txt", "user's own");
  test::write_file(folder / "a (1).txt", "also the user's");
  fs::create_directory(folder / "a (2).txt");  // a folder takes a name just as well
  fs::create_symlink(dir / "nowhere", folder / "a (3).txt");  // and a dangling link

  const struct {
    std::string name;
    std::string content;
    std::string expected;
  } steps[] = {
      {"a.txt", "first", "a (4).txt"},
      {"a.txt", "second", "a (5).txt"},
      {"b.tar.gz", "third", "b.tar.gz"},
      {"b.tar.gz", "fourth", "b (1).tar.gz"},
  };
  for (const auto& step : steps) {
    const auto temporary = temporary_download_path(folder, step.name);
    test::write_file(temporary, step.content);
    auto placed = place_download(temporary, folder, step.name);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder / step.expected);
    EXPECT_EQ(test::read_file(*placed), step.content);
    EXPECT_FALSE(fs::exists(temporary));
  }
  EXPECT_EQ(test::read_file(folder / "a.txt"), "user's own");
  EXPECT_EQ(test::read_file(folder / "a (1).txt"), "also the user's");
  EXPECT_TRUE(fs::is_directory(folder / "a (2).txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "a (3).txt"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(DownloadNamesTest, PlacingAMissingFileFailsWithTheOsError) {
  test::TempDir dir;
  auto placed = place_download(dir / ".gone.part", dir.path(), "gone.txt");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
}

}  // namespace
}  // namespace velna::platform
