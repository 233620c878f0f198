// The page side of the bridge to the program. Injected first into the top frame of every
// page, before any page script, so it captures the message handler before a page can
// replace it. Only this script knows the run's invoke key; the program drops messages
// without it.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velna;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const key = "@INVOKE_KEY@";
  const callbacks = new Map();

  function newId() {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    // A safe integer: 32 + 21 random bits.
    return words[0] * 0x200000 + (words[1] & 0x1fffff);
  }

  function transformCallback(fn, once = false) {
    const id = newId();
    callbacks.set(id, { fn, once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.fn(data);
    } catch (error) {
      console.error(error);
    }
  }

  async function invoke(cmd, args = {}) {
    const reply = await post(JSON.stringify({ key, cmd, args }));
    const answer = JSON.parse(reply);
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__VELNA__",
    fixed(Object.freeze({ invoke, transformCallback, unregisterCallback })));
  Object.defineProperty(window, "__VELNA_INTERNALS__", fixed(Object.freeze({ runCallback })));
})();
