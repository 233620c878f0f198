// The bridge's intake of a page message: the key check, then the depth-limited parse of a
// keyed body. Inputs that begin with the opening our bridge writes, with the fixed key below,
// reach the parser.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = velna::fuzz::expand_input(data, size);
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

  // Nothing deeper than the limit gets through.
  require(text_depth(text) <= velna::platform::kJsonDepthLimit, "a message nested too deep");
  require(!velna::platform::exceeds_json_depth_limit(message->args), "arguments nested too deep");
  return 0;
}
