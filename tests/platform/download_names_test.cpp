// Download names: the page's suggested name made safe, numbering of taken names, and the move
// into place that never replaces a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
