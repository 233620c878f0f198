// The program's side of a bridge message, before any window is involved: the invoke key is
// compared first, on the message's opening bytes, so a message from anything but our bridge
// script costs a few dozen byte comparisons whatever its size; only a keyed message is parsed.
//
// Our bridge writes every message as {"key":"<key>","page":...,"doc":...[,"cmd":...,"args":...]}
// with the key first and the page's arguments, as the page wrote them, last: nothing the page
// writes can come before or replace the members the bridge wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace velna::framework {

// Messages above this size are dropped unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

// The members our bridge writes before the arguments: enough to decide whether the page may
// call at all, and to answer a refusal with the command's name.
struct BridgeHead {
  std::string page;            // the sending document's address, taken before its own scripts ran
  std::uint64_t document = 0;  // the sending document's own number
  std::optional<std::string> cmd;  // absent in an announcement
};

struct BridgeMessage {
  std::string page;
  std::uint64_t document = 0;
  std::string cmd;
  Json args;
  bool announcement = false;  // a new page's first message, without a command
  bool refused = false;       // the caller's admission said no: args were not read
};

// The opening our bridge gives every message: `{"key":"<key>"`.
std::string bridge_key_prefix(std::string_view key);

// Whether a page may call, judged on a call's head alone.
using BridgeAdmission = std::function<bool(const BridgeHead&)>;

// The message, in one read: the head first, then admit(head) for a call, then, only when it
// admits the call, its arguments, which must be the last member. A refused call comes back
// with `refused` and without its arguments ever having been parsed, whatever they hold.
// Nothing when the message lacks the key, is too large or is not a well-formed message
// (announcements and refused calls included, as far as they were read).
std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key,
                                                 const BridgeAdmission& admit);
// The same for a caller that admits every call.
std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key);

// The head of a keyed message, read up to its "args" member and no further. Nothing when the
// key is not first, the message is too large, or the members before "args" are not a
// well-formed head. A head without "cmd" is an announcement, and only when the whole (small)
// message is well formed.
std::optional<BridgeHead> read_bridge_head(std::string_view text, std::string_view key);

// The parse of a keyed message's text by the reader of outside JSON (no NUL byte, nesting
// within its limit). Nothing when it fails.
std::optional<Json> parse_bridge_body(std::string_view text);

}  // namespace velna::framework
