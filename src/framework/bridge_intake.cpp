#include "framework/bridge_intake.h"

#include "platform/json_reader.h"

namespace velna::framework {

std::string bridge_key_prefix(std::string_view key) {
  std::string prefix = R"({"key":")";
  prefix += key;
  prefix += '"';
  return prefix;
}

std::optional<Json> parse_bridge_body(std::string_view text) {
  auto parsed = platform::read_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
  // Only our bridge knows the key; anything else is dropped before it is read.
  if (key.empty() || text.size() > kMaxBridgeMessageBytes ||
      !text.starts_with(bridge_key_prefix(key))) {
    return std::nullopt;
  }
  auto parsed = parse_bridge_body(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto text_of = [&](const char* name) -> const std::string* {
    auto it = parsed->find(name);
    return it != parsed->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // A repeated member could still name another key after the opening one.
  if (!text_of("key") || *text_of("key") != key || !text_of("page")) return std::nullopt;
  BridgeMessage result{*text_of("page"), 0, text_of("cmd") ? *text_of("cmd") : "", Json::object()};
  result.announcement = !parsed->contains("cmd");
  if (!result.announcement && !text_of("cmd")) return std::nullopt;
  if (auto document = parsed->find("doc");
      document != parsed->end() && document->is_number_unsigned()) {
    result.document = document->get<std::uint64_t>();
  }
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    result.args = std::move(*args);
  }
  return result;
}

}  // namespace velna::framework
