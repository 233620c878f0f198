// The program's icon file as the window icon is read from it: the directory, the choice of
// entry for a size and the BMP images. PNG entries go to a stand-in decoder that checks what it
// is handed and answers with the header's size, or, for some inputs, with a wrong size or
// nothing, which the reader must refuse or pass over.
#include <cstdint>
#include <string_view>

#include "../fuzz_support.h"
#include "framework/ico.h"

using velna::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velna::framework;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const int answer = size == 0 ? 0 : data[size - 1] % 3;

  const PngDecoder png = [&](std::string_view image) -> std::optional<Icon> {
    require(image.data() >= file.data() && image.data() + image.size() <= file.data() + file.size(),
            "a PNG image outside the file");
    const auto header = png_image_size(image);
    require(header.has_value(), "a PNG image without a header handed on");
    if (answer == 0) return std::nullopt;
    const int width = header->first + (answer == 2 ? 1 : 0);
    return Icon{width, header->second,
                std::vector<std::uint8_t>(std::size_t(width) * header->second * 4, 0xFF)};
  };

  const auto directory = read_ico_directory(file);
  if (directory) {
    require(!directory->empty(), "a directory without entries");
    for (const IcoEntry& entry : *directory) {
      require(entry.width >= 1 && entry.width <= 256 && entry.height >= 1 && entry.height <= 256,
              "an entry size outside 1 to 256");
      require(entry.image.data() >= file.data() + 6 &&
                  entry.image.data() + entry.image.size() <= file.data() + file.size(),
              "an entry image outside the file");
    }
  }
  for (const auto& [width, height] : {std::pair{32, 32}, std::pair{16, 16}, std::pair{300, 20}}) {
    const auto icon = decode_ico(file, width, height, png);
    if (!icon) continue;
    require(directory.has_value(), "an icon from a file without a directory");
    require(icon->width >= 1 && icon->width <= 256 && icon->height >= 1 && icon->height <= 256,
            "an icon size outside 1 to 256");
    require(icon->rgba.size() == std::size_t(icon->width) * icon->height * 4,
            "pixels that do not fill the icon");
    bool listed = false;
    for (const IcoEntry& entry : *directory) {
      listed = listed || (entry.width == icon->width && entry.height == icon->height);
    }
    require(listed, "an icon of a size no entry has");
  }
  return 0;
}
