// The bridge's native half, in the order a call travels: the scripts that post it, the key
// check inside WebKit's script context, the head and the page's admission, the arguments, the
// call handed to the App, and the reply.
#include "framework/bridge_channel_gtk.h"

#include <atomic>
#include <utility>

#include "framework/app.h"
#include "framework/bridge_intake.h"
#include "framework/url.h"
#include "platform/embedded.h"

VELNA_DECLARE_EMBEDDED(velna_bridge_js)
VELNA_DECLARE_EMBEDDED(velna_bridge_world_js)

namespace velna::framework {
namespace {

constexpr const char* kChannel = "velna";

// Keyed messages up to this size are copied out whole at once; a larger one is judged on its
// head first, so a refused page's large message is never copied out.
constexpr std::size_t kWholeMessageBytes = 64 * 1024;

void replace_marker(std::string& script, std::string_view marker, std::string_view value) {
  if (auto at = script.find(marker); at != std::string::npos) {
    script.replace(at, marker.size(), value);
  }
}

// The key is hexadecimal, so it needs no escaping inside the script's string literal.
std::string bridge_script(std::string script, const std::string& invoke_key) {
  replace_marker(script, "@INVOKE_KEY@", invoke_key);
  replace_marker(script, "@MAX_MESSAGE@", std::to_string(kMaxBridgeMessageBytes));
  return script;
}

// The text of a keyed message, held in WebKit's bytes without a copy. As bytes: a NUL inside
// the text must not end it early.
class KeyedText {
 public:
  explicit KeyedText(GBytes* bytes) : bytes_(bytes) {}
  KeyedText(const KeyedText&) = delete;
  KeyedText& operator=(const KeyedText&) = delete;
  ~KeyedText() { g_bytes_unref(bytes_); }

  std::string_view view() const {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_, &size));
    return data ? std::string_view(data, size) : std::string_view();
  }

 private:
  GBytes* bytes_;
};

std::optional<KeyedText> text_of(JSCValue* value) {
  GBytes* bytes = value ? jsc_value_to_string_as_bytes(value) : nullptr;
  if (!bytes) return std::nullopt;
  return std::optional<KeyedText>(std::in_place, bytes);
}

// The scheme, host and port of an address; nothing for one that does not parse.
std::optional<std::string> origin_of(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::nullopt;
  return url->origin();
}

// The reply to one bridge message: {"ok": true, "value"} or {"ok": false, "error"}. The reply
// belongs to the UI thread: answers from other threads are moved there. A request that is
// dropped without an answer (its last Resolver gone) is answered with an error, so the page's
// promise always settles.
class BridgeReply {
 public:
  BridgeReply(std::weak_ptr<App> app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply() {
    if (!answered_.exchange(true)) {
      send(std::unexpected(std::string("the command ended without an answer")));
    }
  }

  void answer(CommandResult result) {
    if (!answered_.exchange(true)) send(std::move(result));
  }

 private:
  void send(CommandResult result) {
    auto finish = [reply = reply_, context = context_, result = std::move(result)]() {
      // {"ok":true,"value":...}, written around the value rather than copying it into a tree.
      const std::string text =
          result ? R"({"ok":true,"value":)" +
                       result->dump(-1, ' ', false, Json::error_handler_t::replace) + "}"
                 : Json{{"ok", false}, {"error", result.error()}}.dump(
                       -1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    auto owner = app_.lock();
    if (owner && owner->on_ui_thread()) {
      finish();
    } else if (owner) {
      owner->post_to_ui(std::move(finish));
    }
    // Without an app there is no UI thread left to answer on; the page is gone with it.
  }

  std::weak_ptr<App> app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void install_bridge(WebKitUserContentManager* manager, const std::string& invoke_key) {
  WebKitUserScript* world = webkit_user_script_new_for_world(
      bridge_script(std::string(velna_bridge_world_js_text()), invoke_key).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, world);
  webkit_user_script_unref(world);
  WebKitUserScript* page = webkit_user_script_new(
      bridge_script(std::string(velna_bridge_js_text()), invoke_key).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, page);
  webkit_user_script_unref(page);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                         kBridgeWorld);
}

BridgeChannel::BridgeChannel(std::weak_ptr<App> app, std::string label, WebKitWebView* webview)
    : app_(std::move(app)), label_(std::move(label)), webview_(webview) {}

BridgeChannel::~BridgeChannel() {
  if (gate_) g_object_unref(gate_);
  if (head_slice_) g_object_unref(head_slice_);
  if (gate_context_) g_object_unref(gate_context_);
}

void BridgeChannel::receive(JSCValue* message, WebKitScriptMessageReply* reply,
                            const std::string& committed_uri) {
  auto app = app_.lock();
  if (!app || !message || !reply) return;
  const std::string& key = app->invoke_key();
  // A dropped message gets WebKit's automatic empty reply, which the bridge rejects.
  const auto length = keyed_length(message, key);
  if (!length) return;
  const BridgeAdmission admit = [&](const BridgeHead& head) {
    return page_may_call(head.page, committed_uri);
  };
  std::optional<BridgeMessage> read;
  if (*length > kWholeMessageBytes && head_slice_) {
    // The head of a large keyed message (its members before "args", closed), read for
    // admission first.
    JSCValue* head = run_check(head_slice_, message);
    const auto text = head && jsc_value_is_string(head) ? text_of(head) : std::nullopt;
    if (head) g_object_unref(head);
    if (text) read = read_bridge_message(text->view(), key, admit);
  }
  if (!read || !read->refused) {
    const auto text = text_of(message);
    read = text ? read_bridge_message(text->view(), key, admit) : std::nullopt;
  }
  if (!read) return;

  // A document that speaks for the first time has replaced the window's earlier one (the
  // earlier one cannot come back: the page cache is off), so its event callbacks are gone.
  if (read->document != document_) {
    document_ = read->document;
    app->forget_page_listeners(label_);
  }
  if (read->announcement) return;

  auto bridge_reply = std::make_shared<BridgeReply>(app, reply, jsc_value_get_context(message));
  Resolver resolver(
      [bridge_reply](CommandResult result) { bridge_reply->answer(std::move(result)); });
  if (read->refused) {
    resolver.reject(not_allowed_text(read->cmd));
    return;
  }
  InvokeRequest request{std::move(read->cmd), std::move(read->args), app, std::move(resolver)};
  app->handle_invoke(std::move(request), PageOrigin{label_, std::move(read->page)});
}

// The message's length when it opens with the run's key, decided inside the message's own
// script context: a foreign message of any size is never copied out, only its first
// characters are compared.
std::optional<std::size_t> BridgeChannel::keyed_length(JSCValue* message,
                                                       const std::string& key) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  JSCContext* context = jsc_value_get_context(message);
  if (gate_context_ != context) {
    if (gate_) g_object_unref(gate_);
    if (head_slice_) g_object_unref(head_slice_);
    if (gate_context_) g_object_unref(gate_context_);
    gate_context_ = JSC_CONTEXT(g_object_ref(context));
    // The key is hexadecimal: it needs no escaping inside the quotes.
    const std::string gate = "(function (m) { return m.length <= " +
                             std::to_string(kMaxBridgeMessageBytes) + " && m.startsWith('" +
                             bridge_key_prefix(key) + "') ? m.length : -1; })";
    gate_ = jsc_context_evaluate(context, gate.c_str(), static_cast<gssize>(gate.size()));
    // Our bridge writes nothing after "args" but the page's arguments, and every text before
    // them as a JSON string, where a quote is always escaped: the first ',"args":' ends the head.
    const std::string head = R"((function (m) { const at = m.indexOf(',"args":');
                                  return at < 0 ? m : m.slice(0, at) + "}"; }))";
    head_slice_ = jsc_context_evaluate(context, head.c_str(), static_cast<gssize>(head.size()));
  }
  if (!gate_) return std::nullopt;
  JSCValue* result = run_check(gate_, message);
  std::optional<std::size_t> length;
  if (result && jsc_value_is_number(result) && jsc_value_to_double(result) >= 0) {
    length = static_cast<std::size_t>(jsc_value_to_double(result));
  }
  if (result) g_object_unref(result);
  return length;
}

// Runs one of the checks (compiled once per script context) on the message; nothing when it
// throws.
JSCValue* BridgeChannel::run_check(JSCValue* check, JSCValue* message) {
  JSCValue* result = jsc_value_function_call(check, JSC_TYPE_VALUE, message, G_TYPE_NONE);
  jsc_context_clear_exception(gate_context_);
  return result;
}

// Whether the page at page_url may call now. The webview's address moves to the next page as
// soon as a navigation starts, while the old page still runs: a page is only ever judged by
// its own address, only while the webview still shows its origin, and only while the
// committed page is admitted too. The decision depends on these three addresses alone, so the
// last one is kept for the next call.
bool BridgeChannel::page_may_call(const std::string& page_url, const std::string& committed_uri) {
  const char* view_uri = webkit_web_view_get_uri(webview_);
  if (!view_uri) return false;
  auto& last = last_admission_;
  if (last && last->page == page_url && last->view == view_uri &&
      last->committed == committed_uri) {
    return last->admitted;
  }
  const auto page_origin = origin_of(page_url);
  const bool admitted = page_origin && page_origin == origin_of(view_uri) && admits(page_url) &&
                        admits(committed_uri);
  last = Admission{page_url, view_uri, committed_uri, admitted};
  return admitted;
}

// Whether the capability admits the page at url in this window.
bool BridgeChannel::admits(const std::string& url) const {
  auto app = app_.lock();
  return app && !url.empty() && app->page_admitted(PageOrigin{label_, url});
}

}  // namespace velna::framework
