/*
 * Turns JSON text into a Value tree and reads records from it. parse feeds read_json_events into
 * TreeBuilder, a SAX handler that keeps every object member in text order and each number's kind.
 * record_fields then maps a record's fields to slots, by key or by position. The scalar readers
 * check each slot's kind and range.
 */
#include "platform/strict_json.h"

#include <nlohmann/json.hpp>

#include "platform/cat.h"
#include "platform/json_reader.h"

namespace velna::platform::strict_json {
namespace {

// Builds a Value tree from the reader's SAX events, which report every key (repeats included)
// and tell unsigned, signed and floating-point numbers apart. A number out of a double's range
// is kept as an infinite floating-point value: under a key that names no field it is skipped
// like any other value, and no exact field type takes a floating-point number.
class TreeBuilder : public platform::JsonSax {
 public:
  Value root;

  bool null() override { return add(Value{}); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::boolean;
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(number_integer_t v) override {
    Value value;
    value.kind = Value::Kind::signed_integer;
    value.signed_integer = v;
    return add(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind = Value::Kind::unsigned_integer;
    value.unsigned_integer = v;
    return add(std::move(value));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value value;
    value.kind = Value::Kind::floating;
    value.floating = v;
    return add(std::move(value));
  }
  bool string(string_t& v) override {
    Value value;
    value.kind = Value::Kind::string;
    value.string = std::move(v);
    return add(std::move(value));
  }
  bool binary(binary_t&) override { return false; }  // never sent for JSON text
  bool start_object(std::size_t) override { return open(Value::Kind::object); }
  // The member starts with a null placeholder; the value event that follows fills it through
  // slot_for_next.
  bool key(string_t& k) override {
    open_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the reader reports faults of the text itself
  }

 private:
  // Where the next value goes: the root, the last key's slot or the end of an array.
  Value* slot_for_next() {
    // For an object this relies on key() having just appended the member, so a value always lands
    // under the key read before it.
    if (open_.empty()) return &root;
    Value* container = open_.back();
    if (container->kind == Value::Kind::object) return &container->members.back().second;
    container->items.emplace_back();
    return &container->items.back();
  }
  bool add(Value value) {
    *slot_for_next() = std::move(value);
    return true;
  }
  // The container is stored in its slot before its pointer is pushed, so nested values are written
  // into the tree itself rather than into a copy.
  bool open(Value::Kind kind) {
    Value* slot = slot_for_next();
    slot->kind = kind;
    open_.push_back(slot);
    return true;
  }
  // After the pop, values that follow go to the enclosing container, or to the root when none is
  // open.
  bool close() {
    open_.pop_back();
    return true;
  }

  // The containers being filled, outermost first. Only the innermost one grows, so the
  // pointers to the others stay valid.
  std::vector<Value*> open_;
};

std::string invalid_type(const Value& value, std::string_view expected) {
  return cat("invalid type: ", kind_name(value.kind), ", expected ", expected);
}

// Only the unsigned kind passes, so a number written with a sign fails on type, not range. For
// example, 4294967296 read as u32 fails with "invalid value: integer `4294967296`, expected u32".
std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::uint64_t max,
                                                        std::string_view expected) {
  if (value.kind != Value::Kind::unsigned_integer) {
    return std::unexpected(invalid_type(value, expected));
  }
  if (value.unsigned_integer > max) {
    return std::unexpected(cat("invalid value: integer `", value.unsigned_integer,
                               "`, expected ", expected));
  }
  return value.unsigned_integer;
}

}  // namespace

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::unsigned_integer: return "integer";
    case Value::Kind::signed_integer: return "integer with a sign";
    case Value::Kind::floating: return "floating point";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

std::expected<Value, std::string> parse(std::string_view bytes) {
  TreeBuilder builder;
  if (auto read = read_json_events(bytes, builder); !read) return std::unexpected(std::move(read.error()));
  return std::move(builder.root);
}

std::expected<std::uint32_t, std::string> read_u32(const Value& value) {
  auto number = read_unsigned(value, UINT32_MAX, "u32");
  if (!number) return std::unexpected(std::move(number.error()));
  // The cast cannot truncate: read_unsigned has already checked the value against UINT32_MAX.
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::uint64_t, std::string> read_u64(const Value& value) {
  return read_unsigned(value, UINT64_MAX, "u64");
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (value.kind != Value::Kind::string) return std::unexpected(invalid_type(value, "a string"));
  return value.string;
}

std::expected<std::vector<const Value*>, std::string> record_fields(
    const Value& value, std::string_view what, std::span<const Field> fields) {
  // Each slot starts as nullptr, so an optional field that is not found stays nullptr.
  std::vector<const Value*> slots(fields.size(), nullptr);
  if (value.kind == Value::Kind::object) {
    for (const auto& [key, member] : value.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].name) continue;
        // A second occurrence of a known key fails even when the first value was null. Unknown
        // keys never reach this line, so they may repeat.
        if (slots[i] != nullptr) return std::unexpected(cat("duplicate field `", key, "`"));
        slots[i] = &member;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (slots[i] == nullptr && !fields[i].optional) {
        return std::unexpected(cat("missing field `", fields[i].name, "`"));
      }
    }
    return slots;
  }
  if (value.kind == Value::Kind::array) {
    // required is one past the last non-optional field. For example, fields {a, b, c optional}
    // give required 2: arrays of 2 or 3 elements pass, and 1 element fails with "invalid length 1,
    // expected struct Part with 2 to 3 elements".
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].optional) required = i + 1;
    }
    const std::size_t given = value.items.size();
    if (given < required || given > fields.size()) {
      return std::unexpected(cat("invalid length ", given, ", expected ", what, " with ",
                                 required == fields.size() ? "" : cat(required, " to "),
                                 fields.size(), " elements"));
    }
    // Slots from given onward stay nullptr; each of them is optional, since given is at least
    // required.
    for (std::size_t i = 0; i < given; ++i) slots[i] = &value.items[i];
    return slots;
  }
  // A scalar or null where a record is expected fails on type, naming what.
  return std::unexpected(invalid_type(value, what));
}

}  // namespace velna::platform::strict_json
