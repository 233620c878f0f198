// Strict reading of JSON records: what a plain JSON parse would let slip is kept visible
// (every member of an object in text order, repeated keys included, and how each number was
// written), and small readers turn it into records with exact types.
//
//   auto value = strict_json::parse(bytes);                      // one JSON text, no BOM
//   constexpr strict_json::Field fields[] = {{"file"}, {"size"}, {"note", true}};
//   auto slots = strict_json::record_fields(*value, "struct Part", fields);
//   auto size = strict_json::read_u64(*(*slots)[1]);
//
// Failures are messages for logs and tests; callers map them to their own error texts.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::platform::strict_json {

struct Value {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,  // digits only, fits 64 bits
    signed_integer,    // written with a minus sign ("-0" included), fits 64 bits
    floating,          // a fraction, an exponent, or an integer too large for 64 bits
    string,
    array,
    object,
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string string;                                   // valid UTF-8, unescaped
  std::vector<Value> items;                             // array
  std::vector<std::pair<std::string, Value>> members;  // object, in text order, keys may repeat
};

// "null", "boolean", "integer", "string", ... for messages.
std::string_view kind_name(Value::Kind kind);

// Reads bytes by the one rule for outside JSON (platform/json_reader.h: one JSON text in UTF-8,
// no byte-order mark, no NUL, nesting at most kJsonDepthLimit deep). A number out of a double's
// range reads as an infinite floating-point value, which no exact reader below takes.
std::expected<Value, std::string> parse(std::string_view bytes);

// Exact scalar readers: an unsigned integer field takes only a number written with digits
// (no sign, fraction or exponent) within the field's width; a text field only a string.
std::expected<std::uint32_t, std::string> read_u32(const Value& value);
std::expected<std::uint64_t, std::string> read_u64(const Value& value);
std::expected<std::string, std::string> read_string(const Value& value);

// A field of a record, in declared order.
struct Field {
  std::string_view name;
  bool optional = false;
};

// Finds the value of each field of a record given either as an object or as an array:
// - object: keys match field names byte for byte; unknown keys are skipped with their values
//   (also when repeated); a field named twice fails (also when the first value was null); a
//   missing required field fails;
// - array: the field values in declared order; trailing optional fields may be left off; fewer
//   or more elements fail.
// Gives one slot per field: the field's value, or nullptr when an optional field is not given.
// A null value is handed on as is (see is_absent); what stands for the record in messages
// (e.g. "struct Part").
std::expected<std::vector<const Value*>, std::string> record_fields(
    const Value& value, std::string_view what, std::span<const Field> fields);

// True for an optional field that was left out or given as null.
inline bool is_absent(const Value* slot) {
  return slot == nullptr || slot->kind == Value::Kind::null;
}

// Reads an array whose every element reads with read_element (Value -> expected<T, string>);
// the first failing element fails the list.
template <class T, class ReadElement>
std::expected<std::vector<T>, std::string> read_list(const Value& value, std::string_view what,
                                                     ReadElement read_element) {
  if (value.kind != Value::Kind::array) {
    return std::unexpected(std::string("invalid type: ") + std::string(kind_name(value.kind)) +
                           ", expected a sequence of " + std::string(what));
  }
  std::vector<T> list;
  list.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto element = read_element(item);
    if (!element) return std::unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
  return list;
}

}  // namespace velna::platform::strict_json
