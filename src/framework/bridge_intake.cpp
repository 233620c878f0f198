#include "framework/bridge_intake.h"

#include <cmath>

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

// Reads the message's top-level members in text order: key, page, doc and cmd as plain
// values, then "args", which must be the last. The arguments are asked for at "args" (or at the
// end of a call without them); a refusal stops the read there, an admission builds them as the
// reader goes on, so an admitted call is read once. Any other member, a repeated one or one of
// the wrong type makes the message invalid.
class MessageReader final : public platform::JsonSax {
 public:
  MessageReader(std::string_view key, const BridgeAdmission* admit) : key_(key), admit_(admit) {}

  bool null() override { return in_args() ? value_read(args_builder_.null()) : invalid(); }
  bool boolean(bool value) override {
    return in_args() ? value_read(args_builder_.boolean(value)) : invalid();
  }
  bool number_integer(number_integer_t value) override {
    return in_args() ? value_read(args_builder_.number_integer(value)) : invalid();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (in_args()) return value_read(args_builder_.number_unsigned(value));
    if (depth_ != 1 || member_ != "doc" || seen_doc_) return invalid();
    seen_doc_ = true;
    head.document = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& text) override {
    // The reader of outside JSON refuses a number out of a double's range in a value it keeps.
    if (!in_args() || !std::isfinite(value)) return invalid();
    return value_read(args_builder_.number_float(value, text));
  }
  bool string(string_t& value) override {
    if (in_args()) return value_read(args_builder_.string(value));
    if (depth_ != 1) return invalid();
    if (member_ == "key" && !invoke_key_) {
      invoke_key_ = std::move(value);
    } else if (member_ == "page" && !page_) {
      page_ = std::move(value);
    } else if (member_ == "cmd" && !head.cmd) {
      head.cmd = std::move(value);
    } else {
      return invalid();
    }
    return true;
  }
  bool binary(binary_t&) override { return invalid(); }
  bool start_object(std::size_t size) override {
    if (in_args()) return opened(args_builder_.start_object(size));
    return ++depth_ == 1 || invalid();
  }
  bool key(string_t& name) override {
    if (in_args()) return args_builder_.key(name);
    if (args_done_) return invalid();  // the arguments come last
    member_ = std::move(name);
    if (member_ != "args") return true;
    if (!head.cmd || !head_is_ours()) return invalid();
    if (!admit_) return stop_at_args();
    if (!(*admit_)(finished_head())) {
      refused = true;
      return stop_at_args();
    }
    reading_args_ = true;
    return true;
  }
  bool end_object() override {
    if (in_args()) return closed(args_builder_.end_object());
    --depth_;
    return true;
  }
  bool start_array(std::size_t size) override {
    return in_args() ? opened(args_builder_.start_array(size)) : invalid();
  }
  bool end_array() override { return in_args() ? closed(args_builder_.end_array()) : invalid(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return invalid();
  }

  // Whether the members read so far carry the key and a page.
  bool head_is_ours() const { return invoke_key_ == key_ && page_.has_value(); }
  const BridgeHead& finished_head() {
    if (page_) head.page = *page_;
    return head;
  }

  bool had_args() const { return reading_args_; }

  BridgeHead head;
  Json args;
  bool reached_args = false;
  bool refused = false;
  bool broken = false;

 private:
  bool in_args() const { return reading_args_ && !args_done_; }
  bool invalid() {
    broken = true;
    return false;
  }
  bool stop_at_args() {
    reached_args = true;
    return false;
  }
  // A value inside the arguments; the arguments are done when it was the whole of them.
  bool value_read(bool accepted) {
    if (args_depth_ == 0) args_done_ = true;
    return accepted || invalid();
  }
  bool opened(bool accepted) {
    ++args_depth_;
    return accepted || invalid();
  }
  bool closed(bool accepted) {
    --args_depth_;
    return value_read(accepted);
  }

  std::string_view key_;
  const BridgeAdmission* admit_;
  std::optional<std::string> invoke_key_;
  std::optional<std::string> page_;
  int depth_ = 0;
  std::string member_;
  bool seen_doc_ = false;
  bool reading_args_ = false;
  bool args_done_ = false;
  int args_depth_ = 0;
  nlohmann::detail::json_sax_dom_parser<Json> args_builder_{args, /*allow_exceptions=*/false};
};

bool opens_with_key(std::string_view text, std::string_view key) {
  return !key.empty() && text.size() <= kMaxBridgeMessageBytes &&
         text.starts_with(bridge_key_prefix(key));
}

}  // namespace

std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key,
                                                 const BridgeAdmission& admit) {
  // Only our bridge knows the key; anything else is dropped before it is read.
  if (!opens_with_key(text, key)) return std::nullopt;
  MessageReader reader(key, &admit);
  const auto read = platform::read_json_events(text, reader);
  if (reader.broken || (!read && !reader.reached_args)) return std::nullopt;
  if (!reader.head_is_ours()) return std::nullopt;
  const BridgeHead& head = reader.finished_head();
  BridgeMessage message{head.page, head.document, head.cmd.value_or(""), Json::object()};
  if (!head.cmd) {
    message.announcement = true;
  } else if (reader.refused) {
    message.refused = true;
  } else if (reader.had_args()) {
    if (!reader.args.is_null()) message.args = std::move(reader.args);
  } else {
    // A call without arguments is judged once its whole text has read well.
    message.refused = !admit(head);
  }
  return message;
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
  static const BridgeAdmission admit_all = [](const BridgeHead&) { return true; };
  return read_bridge_message(text, key, admit_all);
}

std::optional<BridgeHead> read_bridge_head(std::string_view text, std::string_view key) {
  if (!opens_with_key(text, key)) return std::nullopt;
  MessageReader reader(key, nullptr);
  const auto read = platform::read_json_events(text, reader);
  // Either the whole text was read, or the read stopped at "args" and nowhere else.
  if (reader.broken || (!read && !reader.reached_args)) return std::nullopt;
  if (!reader.head_is_ours()) return std::nullopt;
  return std::move(reader.finished_head());
}

}  // namespace velna::framework
