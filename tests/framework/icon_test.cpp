// The window icon decoded from an icon file as Windows loads it: each size of the program's
// icon.ico equals that entry as ImageMagick reads it, PNG and BMP entries alike; a size the
// file lacks comes from the nearest larger entry; an entry without alpha takes its AND mask;
// a broken file gives no icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/ico.h"
#include "framework/icon.h"
#include "reference_image.h"
#include "temp_dir.h"

namespace velna::framework {
namespace {

const std::string kIconFile = VELNA_ICON_ICO;
const std::string kPngFile = VELNA_ICON_32_PNG;

void put16(std::string& out, unsigned value) {
  out += char(value & 0xFF);
  out += char(value >> 8 & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

struct Entry {
  int width;  // 256 is written as 0
  int height;
  std::string image;
};

std::string ico_file(const std::vector<Entry>& entries) {
  std::string file;
  put16(file, 0);
  put16(file, 1);
  put16(file, entries.size());
  std::uint32_t offset = 6 + 16 * entries.size();
  for (const Entry& e : entries) {
    file += char(e.width & 0xFF);
    file += char(e.height & 0xFF);
    file += std::string(2, '\0');
    put16(file, 1);
    put16(file, 32);
    put32(file, e.image.size());
    put32(file, offset);
    offset += e.image.size();
  }
  for (const Entry& e : entries) file += e.image;
  return file;
}

// A BMP image as icon files hold it: BITMAPINFOHEADER with the height doubled, the colour rows
// (BGRA, bottom row first), then the AND mask rows (bottom row first, 4 bytes each for these
// widths).
std::string bmp_image(int width, int height, const std::string& bgra_bottom_up,
                      const std::string& mask_bottom_up, int bit_count = 32) {
  std::string image;
  put32(image, 40);
  put32(image, width);
  put32(image, 2 * height);
  put16(image, 1);
  put16(image, bit_count);
  image += std::string(24, '\0');
  return image + bgra_bottom_up + mask_bottom_up;
}

// An opaque entry of one colour.
Entry solid(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string pixels;
  for (int i = 0; i < size * size; ++i) pixels += {char(b), char(g), char(r), char(0xFF)};
  const std::string mask(std::size_t((size + 31) / 32 * 4) * size, '\0');
  return {size, size, bmp_image(size, size, pixels, mask)};
}

std::size_t visible_pixels(const std::vector<std::uint8_t>& rgba) {
  std::size_t count = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) count += rgba[i] != 0;
  return count;
}

TEST(WindowIcon, EverySizeOfTheProgramsIconIsThatEntryPixelForPixel) {
  const std::string file = test::read_file(kIconFile);
  const auto directory = read_ico_directory(file);
  ASSERT_TRUE(directory);
  std::vector<int> sizes;
  for (const IcoEntry& entry : *directory) {
    EXPECT_EQ(entry.width, entry.height);
    sizes.push_back(entry.width);
  }
  ASSERT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_TRUE(is_png_image((*directory)[6].image)) << "the 256 entry is a PNG";

  for (int index = 0; index < 7; ++index) {
    const int size = sizes[index];
    const auto reference = test::imagemagick_rgba(kIconFile, index);
    ASSERT_EQ(reference.size(), std::size_t(size) * size * 4)
        << "ImageMagick's convert is needed for the reference pixels";
    const auto icon = decode_icon(file, size, size);
    ASSERT_TRUE(icon) << size;
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    EXPECT_TRUE(icon->rgba == reference) << size << "x" << size << " differs from the entry";
    if (size == 32) {
      // The reference itself shows the entry: nearly all of it drawn, not three rows.
      EXPECT_EQ(visible_pixels(reference), 1000u);
      EXPECT_EQ(visible_pixels(icon->rgba), 1000u);
    }
  }
}

TEST(WindowIcon, PngEntryDecodesThroughThePngLoader) {
  test::TempDir dir("velna-icon");
  // The 16 entry beside it must not be taken for 32.
  const std::string file =
      ico_file({{32, 32, test::read_file(kPngFile)}, solid(16, 255, 0, 0)});
  test::write_file(dir / "png.ico", file);
  const auto reference = test::imagemagick_rgba(dir / "png.ico", 0);
  ASSERT_EQ(reference.size(), 32u * 32u * 4u);
  EXPECT_EQ(reference, test::imagemagick_rgba(kPngFile, 0));

  const auto icon = decode_icon(file, 32, 32);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32);
  EXPECT_TRUE(icon->rgba == reference);
}

TEST(WindowIcon, ASizeTheFileLacksComesFromTheNearestLargerEntry) {
  // Entries of one colour each, so that a scaled image shows which entry it came from.
  const std::string file =
      ico_file({solid(48, 0, 0, 255), solid(16, 255, 0, 0), solid(24, 0, 255, 0)});
  struct Case {
    int size;
    std::uint8_t r, g, b;
  };
  for (const Case& c : {Case{16, 255, 0, 0}, Case{8, 255, 0, 0}, Case{20, 0, 255, 0},
                        Case{32, 0, 0, 255}, Case{64, 0, 0, 255}}) {
    const auto icon = decode_icon(file, c.size, c.size);
    ASSERT_TRUE(icon) << c.size;
    ASSERT_EQ(icon->width, c.size);
    ASSERT_EQ(icon->height, c.size);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < c.size * c.size; ++i) expected.insert(expected.end(), {c.r, c.g, c.b, 255});
    EXPECT_TRUE(icon->rgba == expected) << c.size;
  }

  // An entry of the size asked for that cannot be decoded (8 bits a pixel) gives way to the
  // next best one.
  Entry eight_bit = solid(32, 255, 255, 255);
  eight_bit.image = bmp_image(32, 32, std::string(32 * 32 * 4, '\0'), "", 8);
  const auto icon = decode_icon(ico_file({eight_bit, solid(48, 0, 0, 255)}), 32, 32);
  ASSERT_TRUE(icon);
  EXPECT_EQ(std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));

  // The real icon at a size it lacks: 40 from the 48 entry.
  const auto between = decode_icon(test::read_file(kIconFile), 40, 40);
  ASSERT_TRUE(between);
  EXPECT_EQ(between->width, 40);
  EXPECT_EQ(between->rgba.size(), 40u * 40u * 4u);
}

TEST(WindowIcon, AnEntryWithoutAlphaTakesItsAndMask) {
  // 4 x 2 pixels: top row red, green, blue, white; bottom row grey. Bottom-up in the file.
  const std::string top = {0, 0, char(255), 0, 0, char(255), 0, 0,
                           char(255), 0, 0, 0, char(255), char(255), char(255), 0};
  std::string bottom(16, char(128));
  for (int p = 0; p < 4; ++p) bottom[p * 4 + 3] = 0;
  // Mask bits, first pixel in the high bit: top row hides pixels 0 and 3, bottom row pixel 1.
  const std::string mask = {char(0x40), 0, 0, 0, char(0x90), 0, 0, 0};

  const auto icon = decode_icon(ico_file({{4, 2, bmp_image(4, 2, bottom + top, mask)}}), 4, 2);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{255, 0, 0, 0,       0, 255, 0, 255,  //
                                                   0, 0, 255, 255,     255, 255, 255, 0,  //
                                                   128, 128, 128, 255, 128, 128, 128, 0,  //
                                                   128, 128, 128, 255, 128, 128, 128, 255}));

  // One pixel with alpha: the alpha bytes hold, the mask is not read.
  std::string with_alpha = bottom + top;
  with_alpha[3] = char(128);  // the bottom row's first pixel
  const auto alpha = decode_icon(ico_file({{4, 2, bmp_image(4, 2, with_alpha, mask)}}), 4, 2);
  ASSERT_TRUE(alpha);
  std::vector<std::uint8_t> alphas;
  for (std::size_t i = 3; i < alpha->rgba.size(); i += 4) alphas.push_back(alpha->rgba[i]);
  EXPECT_EQ(alphas, (std::vector<std::uint8_t>{0, 0, 0, 0, 128, 0, 0, 0}));
}

TEST(WindowIcon, ABrokenFileGivesNoIcon) {
  const std::string real = test::read_file(kIconFile);
  const std::string png = test::read_file(kPngFile);
  const std::string small = ico_file({solid(16, 1, 2, 3)});
  ASSERT_TRUE(decode_icon(small, 16, 16));

  const auto with = [](std::string file, std::size_t at, std::string bytes) {
    return file.replace(at, bytes.size(), bytes);
  };
  std::string no_alpha;
  for (int p = 0; p < 16; ++p) no_alpha += {'\x10', '\x20', '\x30', '\0'};
  const std::string no_mask = bmp_image(4, 4, no_alpha, "");
  std::string huge = small;
  huge.replace(22 + 4, 4, std::string("\x00\x00\x00\x40", 4));  // BMP width 2^30
  struct Case {
    const char* what;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"header only", real.substr(0, 6)},
           {"truncated directory", real.substr(0, 40)},
           {"truncated images", real.substr(0, real.size() - 1)},
           {"zero entries", std::string("\0\0\1\0\0\0", 6)},
           {"a cursor", with(small, 2, std::string("\2", 1))},
           {"offset past the end", with(small, 18, "\xF0\xFF\xFF\xFF")},
           {"offset into the directory", with(small, 18, std::string("\0\0\0\0", 4))},
           {"size past the end", with(small, 14, "\xFF\xFF\xFF\xFF")},
           {"1,000 entries claimed", with(small, 4, "\xE8\x03")},
           {"no alpha and no mask", ico_file({{4, 4, no_mask}})},
           {"BMP width unlike the directory", huge},
           {"BMP height not doubled", with(small, 22 + 8, std::string("\x10\0\0\0", 4))},
           {"BMP image cut short", ico_file({{16, 16, solid(16, 1, 2, 3).image.substr(0, 500)}})},
           {"PNG header unlike the directory", ico_file({{48, 48, png}})},
           {"PNG data broken", ico_file({{32, 32, png.substr(0, 33) + std::string(100, 'x')}})},
       }) {
    EXPECT_FALSE(decode_icon(c.file, 16, 16)) << c.what;
    EXPECT_FALSE(decode_icon(c.file, 32, 32)) << c.what;
  }
  for (const int size : {0, -1, 1025}) EXPECT_FALSE(decode_icon(real, size, size)) << size;
}

}  // namespace
}  // namespace velna::framework
