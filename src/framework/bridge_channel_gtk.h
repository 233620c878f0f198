// The native half of the page bridge (WebKitGTK backend): the scripts that give a window's top
// frame its channel to the program, and the intake of what arrives on it: the key check, the
// page's admission, the call handed to the App, and the reply that settles the page's promise.
//
// The channel is registered in a script world of its own, where only our world script runs,
// in the top frame: the page's scripts and every other frame have nothing to post to. Every
// member runs on the UI thread; replies may be given from any thread.
#pragma once
#include <webkit/webkit.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velna::framework {

class App;

// The script world of the bridge's channel.
inline constexpr const char* kBridgeWorld = "velna-bridge";
// The content manager's signal that carries the channel's messages.
inline constexpr const char* kBridgeMessageSignal = "script-message-with-reply-received::velna";

// Adds the bridge's two scripts to manager, the channel's world half first and then the
// page's half, both holding the run's invoke key, and registers the channel in its world.
void install_bridge(WebKitUserContentManager* manager, const std::string& invoke_key);

class BridgeChannel {
 public:
  // The channel of the window labelled label, whose pages webview shows.
  BridgeChannel(std::weak_ptr<App> app, std::string label, WebKitWebView* webview);
  ~BridgeChannel();
  BridgeChannel(const BridgeChannel&) = delete;
  BridgeChannel& operator=(const BridgeChannel&) = delete;

  // One message posted to the channel, while the window's top frame has last committed the
  // page at committed_uri. Anything but a keyed message from our bridge is dropped unread;
  // every call it carries is answered through reply, admitted or not.
  void receive(JSCValue* message, WebKitScriptMessageReply* reply,
               const std::string& committed_uri);

 private:
  struct Admission {
    std::string page, view, committed;
    bool admitted = false;
  };

  std::optional<std::size_t> keyed_length(JSCValue* message, const std::string& key);
  JSCValue* run_check(JSCValue* check, JSCValue* message);
  bool page_may_call(const std::string& page_url, const std::string& committed_uri);
  bool admits(const std::string& url) const;

  std::weak_ptr<App> app_;
  std::string label_;
  WebKitWebView* webview_;
  std::uint64_t document_ = 0;  // the number of the page that last used the bridge
  // The last admission decision and the addresses it was made on.
  std::optional<Admission> last_admission_;
  // The key check run inside the script-message context, made for the first message there,
  // and the slice that gives the head of a large keyed message, made with it.
  JSCContext* gate_context_ = nullptr;
  JSCValue* gate_ = nullptr;
  JSCValue* head_slice_ = nullptr;
};

}  // namespace velna::framework
