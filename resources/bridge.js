// The page side of the bridge to the program. Injected first into the top frame of every
// page, before any page script. Only this script knows the run's invoke key; the program
// drops messages without it. Everything it uses later is taken now, before the page's own
// scripts could replace it, and the key only ever passes through string concatenation, so
// no function of the page sees it.
//
//   window.__VELNA__.invoke(name, args)        -> promise of the JSON result; rejects with
//                                                 the error text
//   window.__VELNA__.transformCallback(fn, once) -> id to pass in command arguments
//   window.__VELNA__.unregisterCallback(id)
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velna;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const getRandomValues = crypto.getRandomValues.bind(crypto);
  const reportError = console.error.bind(console);
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const Uint32ArrayType = Uint32Array;
  const StringOf = String;
  const PromiseType = Promise;
  const key = "@INVOKE_KEY@";
  const maxMessage = @MAX_MESSAGE@;
  // The document's own address, as the program judges the page's commands by it.
  const page = stringify(StringOf(location.href));
  // Keyed by callback id; no prototype, so no id can reach an inherited member.
  const callbacks = Object.create(null);

  function newId() {
    const words = new Uint32ArrayType(2);
    for (;;) {
      getRandomValues(words);
      // A safe integer: 32 + 21 random bits.
      const id = words[0] * 0x200000 + (words[1] & 0x1fffff);
      if (id !== 0 && !(id in callbacks)) return id;
    }
  }

  function transformCallback(fn, once = false) {
    const id = newId();
    callbacks[id] = { fn, once: !!once };
    return id;
  }

  function unregisterCallback(id) {
    delete callbacks[id];
  }

  // Called by the program to deliver events; a throwing callback is reported and the bridge
  // goes on serving later calls.
  function runCallback(id, data) {
    const entry = callbacks[id];
    if (!entry) return;
    if (entry.once) delete callbacks[id];
    try {
      entry.fn(data);
    } catch (error) {
      reportError(error);
    }
  }

  // This document's number: the program learns from it that a new page took over the window.
  const documentId = newId();

  function invoke(cmd, args = {}) {
    let message;
    try {
      const argsText = stringify(args === undefined ? {} : args);
      message = '{"key":"' + key + '","page":' + page + ',"doc":' + documentId + ',"cmd":' + stringify(StringOf(cmd)) +
        ',"args":' + (argsText === undefined ? "null" : argsText) + "}";
    } catch (error) {
      return PromiseType.reject("invalid args for command " + StringOf(cmd) + ": " + error);
    }
    if (message.length > maxMessage) {
      return PromiseType.reject("the arguments of command " + StringOf(cmd) + " are too large");
    }
    return post(message).then((reply) => {
      if (typeof reply !== "string") throw "the program dropped command " + StringOf(cmd);
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  // Tell the program at once that this page took over the window.
  post('{"key":"' + key + '","page":' + page + ',"doc":' + documentId + "}").catch(() => {});

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  defineProperty(window, "__VELNA__",
    fixed(freeze({ invoke, transformCallback, unregisterCallback })));
  defineProperty(window, "__VELNA_INTERNALS__", fixed(freeze({ runCallback })));
})();
