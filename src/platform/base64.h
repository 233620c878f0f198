// Strict standard base64 (the alphabet A-Z a-z 0-9 + /, "=" padding) for keys and signatures.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velna::platform {

// Decodes text that is exactly the standard base64 form of some bytes: padding where the length
// calls for it, no other character anywhere (line breaks and blanks included) and zero leftover
// bits in the last character. Anything else gives nothing.
std::optional<std::string> decode_base64(std::string_view text);

// The standard base64 form of bytes, padded.
std::string encode_base64(std::string_view bytes);

}  // namespace velna::platform
