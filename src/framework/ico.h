// Windows icon files (.ico) read the way Windows loads an icon for a size: the directory, the
// choice of entry, and the 32-bit BMP images. PNG images are handed to a decoder the caller
// gives, so this unit needs no image library.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::framework {

// An image as rows of straight (not premultiplied) RGBA bytes, top row first.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct IcoEntry {
  int width = 0;  // as the directory says; its 0 stands for 256
  int height = 0;
  int bit_count = 0;
  std::string_view image;  // the entry's bytes, a part of the file
};

// The entries of an icon file's directory; nothing when the file is no icon file, has no
// entry, or an entry's bytes do not lie inside it.
std::optional<std::vector<IcoEntry>> read_ico_directory(std::string_view file);

// The entries in the order they are tried for a width x height icon: those of that size, then
// the larger ones from the nearest, then the smaller ones from the largest; among entries of
// one size the deeper colour first, else the directory's order.
std::vector<IcoEntry> ico_entries_in_order(std::vector<IcoEntry> entries, int width, int height);

// Whether an entry's image is a PNG file (else it is a BMP without its file header).
bool is_png_image(std::string_view image);
// A PNG's width and height from its header; nothing when it has none.
std::optional<std::pair<int, int>> png_image_size(std::string_view image);

// A 32-bit BMP image of exactly width x height pixels (its header gives twice the height: the
// colour rows, then the AND mask). The mask decides transparency only when no pixel has any
// alpha. Nothing for another depth, compression or size, or for bytes that fall short.
std::optional<Icon> decode_ico_bmp(std::string_view image, int width, int height);

// Decodes a PNG image; nothing when it cannot.
using PngDecoder = std::function<std::optional<Icon>(std::string_view png)>;

// The first entry, in the order above, that decodes, at its own size: a PNG entry through
// decode_png, which must give the size the PNG's header and the directory state.
std::optional<Icon> decode_ico(std::string_view file, int width, int height,
                               const PngDecoder& decode_png);

}  // namespace velna::framework
