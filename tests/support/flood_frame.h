// A page for a cross-origin frame that tries every way to post key-less messages just below
// the bridge's size limit, one after another, and tells its parent how many went: a channel of
// its own (there is none), the relay event on its own document and on the top document
// (cross-origin: refused). Each message is built to be as costly to parse as can be.
#pragma once

namespace velna::test {

inline constexpr const char* kKeylessFloodFrame = R"(<!doctype html><script>
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velna;
  const message = "[".repeat(16777000);
  const relay = (target) => target.dispatchEvent(new CustomEvent("velna:invoke", { detail: message }));
  let sent = 0;
  (async () => {
    for (;;) {
      try { if (channel) await channel.postMessage(message); } catch (error) {}
      try { relay(document); } catch (error) {}
      try { relay(parent.document); } catch (error) {}
      parent.postMessage({ sent: ++sent, channel: !!channel }, "*");
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  })();
  </script>)";

}  // namespace velna::test
