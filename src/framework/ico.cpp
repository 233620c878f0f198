#include "framework/ico.h"

#include <algorithm>
#include <cstddef>

namespace velna::framework {
namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kDirectoryEntry = 16;
constexpr std::size_t kBitmapInfoHeader = 40;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Little-endian fields; the caller has checked that they lie inside the bytes.
std::uint32_t u16(std::string_view bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return u16(bytes, at) | u16(bytes, at + 2) << 16;
}
std::uint32_t u32_big_endian(std::string_view bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
         std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

}  // namespace

std::optional<std::vector<IcoEntry>> read_ico_directory(std::string_view file) {
  if (file.size() < kDirectoryHeader) return std::nullopt;
  // Reserved 0, type 1 (2 would be a cursor), then the number of entries.
  if (u16(file, 0) != 0 || u16(file, 2) != 1) return std::nullopt;
  const std::size_t count = u16(file, 4);
  const std::size_t images_from = kDirectoryHeader + count * kDirectoryEntry;
  if (count == 0 || images_from > file.size()) return std::nullopt;
  std::vector<IcoEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kDirectoryHeader + i * kDirectoryEntry;
    const int width = std::uint8_t(file[at]);
    const int height = std::uint8_t(file[at + 1]);
    const std::uint64_t size = u32(file, at + 8);
    const std::uint64_t offset = u32(file, at + 12);
    if (size == 0 || offset < images_from || offset + size > file.size()) return std::nullopt;
    entries.push_back({width == 0 ? 256 : width, height == 0 ? 256 : height,
                       static_cast<int>(u16(file, at + 6)), file.substr(offset, size)});
  }
  return entries;
}

std::vector<IcoEntry> ico_entries_in_order(std::vector<IcoEntry> entries, int width, int height) {
  const auto area = [](const IcoEntry& e) { return std::int64_t{e.width} * e.height; };
  // 0: the size asked for; 1: larger in both directions; 2: the rest.
  const auto rank = [&](const IcoEntry& e) {
    if (e.width == width && e.height == height) return 0;
    return e.width >= width && e.height >= height ? 1 : 2;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const IcoEntry& a, const IcoEntry& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (area(a) != area(b)) return rank(a) == 1 ? area(a) < area(b) : area(a) > area(b);
    return a.bit_count > b.bit_count;
  });
  return entries;
}

bool is_png_image(std::string_view image) { return image.starts_with(kPngSignature); }

std::optional<std::pair<int, int>> png_image_size(std::string_view image) {
  // The signature, then the IHDR chunk: its length 13, its type, width and height.
  if (!is_png_image(image) || image.size() < 24 || image.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const std::uint32_t width = u32_big_endian(image, 16);
  const std::uint32_t height = u32_big_endian(image, 20);
  // PNG limits both to 2^31 - 1.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
  return std::pair{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<Icon> decode_ico_bmp(std::string_view image, int width, int height) {
  // Directory sizes reach 256; nothing larger is read.
  if (width <= 0 || height <= 0 || width > 256 || height > 256) return std::nullopt;
  if (image.size() < kBitmapInfoHeader) return std::nullopt;
  // BITMAPINFOHEADER (or a later, longer version of it): size, width, height, planes, bit
  // count, compression, image size, resolution, colours used, colours important.
  const std::uint64_t header_size = u32(image, 0);
  const std::uint32_t bmp_width = u32(image, 4);
  const std::uint32_t bmp_height = u32(image, 8);
  const std::uint32_t bit_count = u16(image, 14);
  const std::uint32_t compression = u32(image, 16);
  const std::uint64_t colours_used = u32(image, 32);
  constexpr std::uint32_t kUncompressed = 0;
  if (header_size < kBitmapInfoHeader || bit_count != 32 || compression != kUncompressed ||
      bmp_width != std::uint32_t(width) || bmp_height != 2 * std::uint32_t(height)) {
    return std::nullopt;
  }
  // Colour rows follow the header and any colour table; 32-bit rows need no padding.
  const std::uint64_t colours_at = header_size + colours_used * 4;
  const std::uint64_t row_bytes = std::uint64_t(width) * 4;
  const std::uint64_t mask_at = colours_at + row_bytes * height;
  if (mask_at > image.size()) return std::nullopt;

  Icon icon{width, height, std::vector<std::uint8_t>(row_bytes * height)};
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up, each pixel as blue, green, red, alpha.
    const std::size_t from = colours_at + row_bytes * (height - 1 - y);
    std::uint8_t* to = icon.rgba.data() + row_bytes * y;
    for (int x = 0; x < width; ++x) {
      const std::size_t p = from + std::size_t(x) * 4;
      to[x * 4 + 0] = std::uint8_t(image[p + 2]);
      to[x * 4 + 1] = std::uint8_t(image[p + 1]);
      to[x * 4 + 2] = std::uint8_t(image[p]);
      to[x * 4 + 3] = std::uint8_t(image[p + 3]);
      any_alpha = any_alpha || image[p + 3] != 0;
    }
  }
  if (any_alpha) return icon;

  // No alpha at all: the AND mask (1 bit a pixel, rows padded to 32 bits, bottom-up) makes a
  // pixel transparent where its bit is set, else opaque.
  const std::uint64_t mask_row_bytes = (std::uint64_t(width) + 31) / 32 * 4;
  if (mask_at + mask_row_bytes * height > image.size()) return std::nullopt;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = mask_at + mask_row_bytes * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const bool transparent = (std::uint8_t(image[row + x / 8]) >> (7 - x % 8)) & 1;
      icon.rgba[(std::size_t(y) * width + x) * 4 + 3] = transparent ? 0 : 255;
    }
  }
  return icon;
}

std::optional<Icon> decode_ico(std::string_view file, int width, int height,
                               const PngDecoder& decode_png) {
  auto entries = read_ico_directory(file);
  if (!entries || width <= 0 || height <= 0) return std::nullopt;
  for (const IcoEntry& entry : ico_entries_in_order(std::move(*entries), width, height)) {
    std::optional<Icon> icon;
    if (!is_png_image(entry.image)) {
      icon = decode_ico_bmp(entry.image, entry.width, entry.height);
    } else if (png_image_size(entry.image) == std::pair{entry.width, entry.height} &&
               decode_png) {
      icon = decode_png(entry.image);
      if (icon && (icon->width != entry.width || icon->height != entry.height ||
                   icon->rgba.size() != std::size_t(entry.width) * entry.height * 4)) {
        icon.reset();
      }
    }
    if (icon) return icon;
  }
  return std::nullopt;
}

}  // namespace velna::framework
