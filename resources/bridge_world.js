// The half of the bridge that holds the channel to the program. It runs in the top frame in
// a script world of its own: the channel exists in that world only, so neither the page's own
// scripts nor any other frame can post to the program; they reach it only through the
// page-side half (bridge.js), whose calls this script relays. Only this script knows the run's
// invoke key, and it writes the key first, so the program drops anything else unread.
//
// Relay, on the document: "velna:invoke" with the detail text
// id + ":" + the command's length + ":" + the command + the arguments' JSON text; answered by
// "velna:answer" with the detail text id + ":" + the program's reply text, nothing after the
// colon when the program dropped the call. The arguments are not read here: their text goes
// into the message as it came, as its last member, after everything this script writes, and
// the program reads it as one JSON value that must end the message. The two halves start in
// either order:
// "velna:ready" tells the page-side half that calls are heard, sent at start and again for
// every "velna:hello".
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velna;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const key = "@INVOKE_KEY@";
  const maxMessage = @MAX_MESSAGE@;
  // This world's own globals: the page's scripts cannot replace them.
  const page = JSON.stringify(String(location.href));
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  // This document's number, a safe integer: the program learns from it that a new page took
  // over the window.
  const documentId = words[0] * 0x200000 + (words[1] & 0x1fffff) + 1;
  const head = '{"key":"' + key + '","page":' + page + ',"doc":' + documentId;
  const target = document;

  const answer = (id, reply) => {
    target.dispatchEvent(new CustomEvent("velna:answer", { detail: id + ":" + reply }));
  };

  target.addEventListener("velna:invoke", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string" || detail.length > maxMessage) return;
    const first = detail.indexOf(":");
    const second = detail.indexOf(":", first + 1);
    if (first < 1 || second < 0) return;
    const id = +detail.slice(0, first);
    const size = +detail.slice(first + 1, second);
    if (!Number.isSafeInteger(id) || !Number.isSafeInteger(size) || size < 0 ||
        second + 1 + size > detail.length) {
      return;
    }
    const cmd = detail.slice(second + 1, second + 1 + size);
    const message = head + ',"cmd":' + JSON.stringify(cmd) + ',"args":' +
      detail.slice(second + 1 + size) + "}";
    if (message.length > maxMessage) return answer(id, "");
    post(message).then((reply) => answer(id, typeof reply === "string" ? reply : ""),
                       () => answer(id, ""));
  });

  const ready = () => target.dispatchEvent(new CustomEvent("velna:ready"));
  target.addEventListener("velna:hello", ready);
  ready();

  // Tell the program at once that this page took over the window.
  post(head + "}").catch(() => {});
})();
