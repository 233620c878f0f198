// The one reader of JSON that comes from outside the program: engine replies, "current.json",
// "engines.json", the update manifest and the page's bridge messages all go through it, so
// they all follow one rule:
//
// - exactly one JSON text (RFC 8259) in UTF-8: no byte-order mark, strings and keys valid UTF-8,
//   only blanks, tabs and line breaks around the value;
// - no NUL byte anywhere (the JSON library would take it for the end of the input and never
//   look at what follows);
// - nesting no deeper than kJsonDepthLimit arrays and objects. nlohmann copies and writes
//   values recursively, so this bound is what keeps outside input from exhausting the stack.
//
// The error text says why, and where: "nesting deeper than 256 levels at line 1, column 257".
//
//   auto value = platform::read_json(bytes);          // a Json, or the error text
//   auto read = platform::read_json_events(bytes, my_sax_handler);
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velna::platform {

inline constexpr std::size_t kJsonDepthLimit = 256;

using JsonSax = nlohmann::json_sax<nlohmann::json>;

// Reads bytes under the rule above and hands every value to handler as SAX events, in text
// order (repeated keys included). The events never include parse_error or binary: a fault of
// the text ends the read with its error text instead. A number too large for a double comes
// as number_float with an infinite value and its text, so a handler that skips it (a record's
// unknown key) can, and one that keeps it must refuse it. A handler that answers an event with
// false ends the read with kJsonReadStopped; it keeps its own reason.
inline constexpr const char* kJsonReadStopped = "stopped by the reader";
std::expected<void, std::string> read_json_events(std::string_view bytes, JsonSax& handler);

// The value of bytes read under the rule above; a number out of a double's range is refused.
std::expected<nlohmann::json, std::string> read_json(std::string_view bytes);

// "nesting deeper than 256 levels"
std::string json_depth_error();

// Whether value nests more than kJsonDepthLimit arrays and objects; looks no deeper than one
// level past the limit and uses no recursion, so it is safe on any value.
bool exceeds_json_depth_limit(const nlohmann::json& value);

}  // namespace velna::platform
