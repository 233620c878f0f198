// The page side of the bridge to the program. Injected first into the top frame of every
// page, before any page script. It holds no channel to the program and no key: it hands each
// call to the bridge's other half (bridge_world.js), which runs in a script world of its own.
// Everything it uses later is taken now, before the page's own scripts could replace it.
//
//   window.__VELNA__.invoke(name, args)        -> promise of the JSON result; rejects with
//                                                 the error text
//   window.__VELNA__.transformCallback(fn, once) -> id to pass in command arguments
//   window.__VELNA__.unregisterCallback(id)
(() => {
  "use strict";
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const getRandomValues = crypto.getRandomValues.bind(crypto);
  const reportError = console.error.bind(console);
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const Uint32ArrayType = Uint32Array;
  const StringOf = String;
  const PromiseType = Promise;
  const CustomEventType = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  const listen = EventTarget.prototype.addEventListener.bind(document);
  const maxMessage = @MAX_MESSAGE@;
  // Keyed by callback id; no prototype, so no id can reach an inherited member.
  const callbacks = Object.create(null);
  // Calls waiting for their answer, by call number.
  const pending = new Map();
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  let nextCall = 1;
  // Calls made before the other half was heard from; it may start after this script.
  let relayReady = false;
  const queued = [];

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

  const indexOf = String.prototype.indexOf, slice = String.prototype.slice;
  listen("velna:answer", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const colon = indexOf.call(detail, ":");
    if (colon < 0) return;
    const id = +slice.call(detail, 0, colon);
    const reply = slice.call(detail, colon + 1);
    const settle = mapGet.call(pending, id);
    if (!settle) return;
    mapDelete.call(pending, id);
    settle(reply);
  });

  function relay(detail) {
    dispatch(new CustomEventType("velna:invoke", { detail }));
  }

  listen("velna:ready", () => {
    if (relayReady) return;
    relayReady = true;
    for (let i = 0; i < queued.length; ++i) relay(queued[i]);
    queued.length = 0;
  });
  dispatch(new CustomEventType("velna:hello"));

  function invoke(cmd, args = {}) {
    const name = StringOf(cmd);
    const id = nextCall++;
    let argsText;
    try {
      argsText = stringify(args === undefined ? {} : args);
    } catch (error) {
      return PromiseType.reject("invalid args for command " + name + ": " + error);
    }
    // A function or a symbol has no JSON text: it goes as null, as it would inside an object.
    if (argsText === undefined) argsText = "null";
    const detail = id + ":" + name.length + ":" + name + argsText;
    if (detail.length > maxMessage) {
      return PromiseType.reject("the arguments of command " + name + " are too large");
    }
    return new PromiseType((resolve, reject) => {
      mapSet.call(pending, id, (reply) => {
        if (reply === "") return reject("the program dropped command " + name);
        try {
          const answer = parse(reply);
          if (answer.ok) resolve(answer.value);
          else reject(answer.error);
        } catch (error) {
          reject("the program dropped command " + name);
        }
      });
      if (relayReady) relay(detail);
      else queued[queued.length] = detail;
    });
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  defineProperty(window, "__VELNA__",
    fixed(freeze({ invoke, transformCallback, unregisterCallback })));
  defineProperty(window, "__VELNA_INTERNALS__", fixed(freeze({ runCallback })));
})();
