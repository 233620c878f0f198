// Decoding of the program's icon file into RGBA pixels.
#pragma once
#include <optional>
#include <string_view>

#include "framework/context.h"

namespace velna::framework {

// Decodes an image file (ICO, PNG) and scales it to width x height; nothing on failure.
std::optional<Icon> decode_icon(std::string_view bytes, int width, int height);

}  // namespace velna::framework
