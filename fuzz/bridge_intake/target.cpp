// The bridge's intake of a page message: the key check, then the depth-limited parse of a
// keyed body, with the admission of its head in between. Inputs that begin with the opening
// our bridge writes, with the fixed key below, reach the parser. Every input is also read as
// the argument text a page hands the bridge, inside the envelope the bridge writes around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_support.h"
#include "framework/bridge_intake.h"
#include "platform/json_reader.h"

namespace {

using velna::Json;
using velna::fuzz::require;
namespace framework = velna::framework;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The deepest nesting of arrays and objects in a text, strings left out.
std::size_t text_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The message the bridge writes around a page's argument text: nothing in that text may change
// the members written before it.
void check_envelope(const std::string& args_text) {
  const std::string prefix = framework::bridge_key_prefix(kKey) +
                             R"(,"page":"https://localhost/start","doc":7,"cmd":"system_info","args":)";
  const auto message = framework::read_bridge_message(prefix + args_text + "}", kKey);
  if (!message) return;
  require(message->page == "https://localhost/start" && message->document == 7 &&
              message->cmd == "system_info" && !message->announcement && !message->refused,
          "argument text that changed the members before it");
  const auto args = velna::platform::read_json(args_text);
  require(args.has_value(), "argument text taken that is not one JSON value");
  require(message->args == (args->is_null() ? Json::object() : *args),
          "arguments that are not the page's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = velna::fuzz::expand_input(data, size);
  check_envelope(text);
  const auto message = framework::read_bridge_message(text, kKey);

  // A message is taken only under the exact key, written first: the right key later in the
  // text, a key that is a prefix of it or the other way round, or no key at all, gets nothing.
  const std::string shorter(kKey.substr(0, kKey.size() - 1)), longer = std::string(kKey) + "0";
  for (std::string_view key : {kKey, std::string_view(shorter), std::string_view(longer)}) {
    require(!framework::read_bridge_message(text, key) ||
                text.starts_with(framework::bridge_key_prefix(key)),
            "a message taken without its key first");
  }
  require(!framework::read_bridge_message(text, "").has_value(), "a message taken with no key");
  if (!message) return 0;

  // What is taken is what the reader of outside JSON reads in the text, field for field.
  require(text.size() <= framework::kMaxBridgeMessageBytes, "a message above the size limit");
  const auto json = velna::platform::read_json(text);
  require(json.has_value(), "a message taken that the JSON reader refuses");
  require(json->is_object(), "a message that is not an object");
  require(json->value("key", Json()) == kKey, "a message whose key member is another");
  require(json->value("page", Json()) == message->page, "a page that is not the text's");
  if (json->contains("cmd")) {
    require(!message->announcement && (*json)["cmd"] == message->cmd,
            "a command that is not the text's");
  } else {
    require(message->announcement && message->cmd.empty(), "an announcement with a command");
  }
  const Json doc = json->value("doc", Json());
  require(message->document == (doc.is_number_unsigned() ? doc.get<std::uint64_t>() : 0),
          "a document number that is not the text's");
  const Json args = json->value("args", Json());
  require(message->args == (args.is_null() ? Json::object() : args),
          "arguments that are not the text's");

  // Admission is asked on the head the message carries, once for a call and never for an
  // announcement; a refused call comes back refused, without its arguments.
  const auto head = framework::read_bridge_head(text, kKey);
  require(head && head->page == message->page && head->document == message->document &&
              head->cmd.value_or("") == message->cmd,
          "a head that is not the message's");
  int asked = 0;
  const auto refused = framework::read_bridge_message(text, kKey, [&](const framework::BridgeHead& h) {
    ++asked;
    require(h.page == head->page && h.document == head->document && h.cmd == head->cmd,
            "admission asked on another head");
    return false;
  });
  require(refused.has_value(), "a message dropped when its call is refused");
  require(asked == (message->announcement ? 0 : 1), "admission not asked once per call");
  require(refused->refused == !message->announcement && refused->args == Json::object(),
          "a refused call with its arguments");

  // Nothing deeper than the limit gets through.
  require(text_depth(text) <= velna::platform::kJsonDepthLimit, "a message nested too deep");
  require(!velna::platform::exceeds_json_depth_limit(message->args), "arguments nested too deep");
  return 0;
}
