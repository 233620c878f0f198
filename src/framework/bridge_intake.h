// The program's side of a bridge message, before any window is involved: the invoke key is
// compared first, on the message's opening bytes, so a message from anything but our bridge
// script costs a few dozen byte comparisons whatever its size; only a keyed message is parsed.
//
// Our bridge writes every message as {"key":"<key>","page":...,"doc":...[,"cmd":...,"args":...]}
// with the key first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace velna::framework {

// Messages above this size are dropped unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

struct BridgeMessage {
  std::string page;            // the sending document's address, taken before its own scripts ran
  std::uint64_t document = 0;  // the sending document's own number
  std::string cmd;
  Json args;
  bool announcement = false;  // a new page's first message, without a command
};

// The opening our bridge gives every message: `{"key":"<key>"`.
std::string bridge_key_prefix(std::string_view key);

// The message, or nothing when it lacks the key, is too large or is not a well-formed message.
std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key);

// The members our bridge writes before the arguments: enough to decide whether the page may
// call at all, and to answer a refusal with the command's name.
struct BridgeHead {
  std::string page;
  std::uint64_t document = 0;
  std::optional<std::string> cmd;  // absent in an announcement
};

// The head of a keyed message, read up to its "args" member and no further, so a refused
// page's arguments are never parsed, whatever their size. Nothing when the key is not first,
// the message is too large, or the members before "args" are not a well-formed head. A head
// without "cmd" is an announcement, and only when the whole (small) message is well formed.
std::optional<BridgeHead> read_bridge_head(std::string_view text, std::string_view key);

// The parse of a keyed message's text by the reader of outside JSON (no NUL byte, nesting
// within its limit). Nothing when it fails.
std::optional<Json> parse_bridge_body(std::string_view text);

}  // namespace velna::framework
