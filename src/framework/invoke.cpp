/*
 * Implements the once-only Resolver and the readers of a request's named arguments. Copies of a
 * Resolver share one State through the shared_ptr, so the done flag stops a second settle from any
 * copy or thread. Each reader looks its key up through find_arg and reports failures with
 * wrong_arg_text, with describe naming the value it found. E.g. arg_string for key `path` of
 * command `open` holding 5 fails with "invalid args `path` for command `open`: invalid type:
 * integer `5`, expected a string".
 */
#include "platform/cat.h"
#include "framework/invoke.h"


namespace velna::framework {

Resolver::Resolver(Settle settle) : state_(std::make_shared<State>()) {
  state_->settle = std::move(settle);
}

void Resolver::settle(CommandResult result) {
  // exchange sets done and returns its earlier value, so exactly one caller sees false even when
  // threads race; that caller alone runs the callback.
  if (state_->done.exchange(true)) return;
  // With an empty callback the resolver is still marked settled.
  if (state_->settle) state_->settle(std::move(result));
}

bool Resolver::settled() const { return state_->done.load(); }

// E.g. command `open`, key `path` gives "invalid args `path` for command `open`: command open
// missing required key path".
std::string missing_arg_text(std::string_view command, std::string_view key) {
  return wrong_arg_text(command, key,
                        cat("command ", command, " missing required key ", key));
}

std::string wrong_arg_text(std::string_view command, std::string_view key,
                           std::string_view mismatch) {
  return cat("invalid args `", key, "` for command `", command, "`: ", mismatch);
}

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return cat("boolean `", value.get<bool>(), "`");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return cat("integer `", value.dump(), "`");
    case Json::value_t::number_float: return cat("floating point `", value.dump(), "`");
    case Json::value_t::string: return cat("string ", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const Json& value, std::string_view expected) {
  return cat("invalid type: ", describe(value), ", expected ", expected);
}

const Json* find_arg(const InvokeRequest& request, std::string_view key) {
  // Arguments that are not an object, such as an array or null, read as if every key were missing.
  if (!request.args.is_object()) return nullptr;
  auto it = request.args.find(key);
  return it == request.args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> arg_string(const InvokeRequest& request,
                                                   std::string_view key) {
  const Json* value = find_arg(request, key);
  // A missing key and a present value of the wrong type get different texts: missing_arg_text
  // versus a type mismatch.
  if (!value) return std::unexpected(missing_arg_text(request.command, key));
  if (!value->is_string()) {
    return std::unexpected(wrong_arg_text(request.command, key, mismatch(*value, "a string")));
  }
  return value->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> arg_string_list(
    const InvokeRequest& request, std::string_view key) {
  const Json* value = find_arg(request, key);
  if (!value) return std::unexpected(missing_arg_text(request.command, key));
  if (!value->is_array()) {
    return std::unexpected(wrong_arg_text(request.command, key, mismatch(*value, "a sequence")));
  }
  std::vector<std::string> list;
  list.reserve(value->size());
  // The first item that is not a string fails the whole list and the items read so far are
  // dropped.
  for (const Json& item : *value) {
    if (!item.is_string()) {
      return std::unexpected(wrong_arg_text(request.command, key, mismatch(item, "a string")));
    }
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::expected<std::uint64_t, std::string> arg_u64(const InvokeRequest& request,
                                                  std::string_view key) {
  // 2^53 - 1 is the largest integer a JavaScript number holds exactly.
  constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
  const Json* value = find_arg(request, key);
  if (!value) return std::unexpected(missing_arg_text(request.command, key));
  // Negative integers are not number_unsigned and floats such as 3.0 are neither, so both fail, as
  // does 2^53 itself, all with the same mismatch text.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= kMaxSafeInteger) {
    return value->get<std::uint64_t>();
  }
  return std::unexpected(
      wrong_arg_text(request.command, key, mismatch(*value, "a whole number up to 2^53 - 1")));
}

std::expected<Json, std::string> arg_value(const InvokeRequest& request, std::string_view key) {
  const Json* value = find_arg(request, key);
  // A key present with a null value counts as found and yields null.
  if (!value) return std::unexpected(missing_arg_text(request.command, key));
  return *value;
}

}  // namespace velna::framework
