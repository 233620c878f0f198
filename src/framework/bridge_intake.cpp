#include "framework/bridge_intake.h"

namespace velna::framework {
namespace {

// Counts nesting while nlohmann's parser reads, and stops it past the limit; values are not kept.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxBridgeDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxBridgeDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

std::string bridge_key_prefix(std::string_view key) {
  std::string prefix = R"({"key":")";
  prefix += key;
  prefix += '"';
  return prefix;
}

std::optional<Json> parse_bridge_body(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  DepthCheck depth;
  if (!Json::sax_parse(text, &depth)) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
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
