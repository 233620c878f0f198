// The program's icon file decoded into RGBA pixels at the size the window system wants.
#pragma once
#include <optional>
#include <string_view>

#include "framework/context.h"

namespace velna::framework {

// The icon of an ICO file at width x height, as Windows loads it: the entry of that size, else
// the nearest larger one scaled down, else the largest scaled up. Nothing when the file is
// broken, holds no entry that decodes, or the size is not 1 to 1024 pixels.
std::optional<Icon> decode_icon(std::string_view bytes, int width, int height);

}  // namespace velna::framework
