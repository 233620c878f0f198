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

namespace {

// Collects the top-level members before "args"; stops the read there. Any nested value, a
// repeated member or a member of the wrong type makes the head invalid.
class HeadReader final : public platform::JsonSax {
 public:
  bool null() override { return invalid(); }
  bool boolean(bool) override { return invalid(); }
  bool number_integer(number_integer_t) override { return invalid(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 1 || member_ != "doc" || seen_doc_) return invalid();
    seen_doc_ = true;
    head.document = value;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return invalid(); }
  bool string(string_t& value) override {
    if (depth_ != 1) return invalid();
    if (member_ == "key" && !invoke_key) {
      invoke_key = std::move(value);
    } else if (member_ == "page" && !page) {
      page = std::move(value);
    } else if (member_ == "cmd" && !head.cmd) {
      head.cmd = std::move(value);
    } else {
      return invalid();
    }
    return true;
  }
  bool binary(binary_t&) override { return invalid(); }
  bool start_object(std::size_t) override { return ++depth_ == 1 || invalid(); }
  bool key(string_t& name) override {
    member_ = std::move(name);
    // The arguments are the caller's to read, once the head has admitted the page.
    if (member_ == "args") {
      reached_args = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return invalid(); }
  bool end_array() override { return invalid(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return invalid();
  }

  BridgeHead head;
  std::optional<std::string> invoke_key;
  std::optional<std::string> page;
  bool reached_args = false;
  bool broken = false;

 private:
  bool invalid() {
    broken = true;
    return false;
  }

  int depth_ = 0;
  std::string member_;
  bool seen_doc_ = false;
};

bool opens_with_key(std::string_view text, std::string_view key) {
  return !key.empty() && text.size() <= kMaxBridgeMessageBytes &&
         text.starts_with(bridge_key_prefix(key));
}

}  // namespace

std::optional<BridgeHead> read_bridge_head(std::string_view text, std::string_view key) {
  if (!opens_with_key(text, key)) return std::nullopt;
  HeadReader reader;
  auto read = platform::read_json_events(text, reader);
  // Either the whole text was read, or the read stopped at "args" and nowhere else.
  if (reader.broken || (!read && !reader.reached_args)) return std::nullopt;
  if (reader.invoke_key != key || !reader.page) return std::nullopt;
  // Arguments need a command; an announcement carries neither.
  if (reader.reached_args && !reader.head.cmd) return std::nullopt;
  reader.head.page = std::move(*reader.page);
  return std::move(reader.head);
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
  // Only our bridge knows the key; anything else is dropped before it is read.
  if (!opens_with_key(text, key)) return std::nullopt;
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
