// Gives the studio's pages `voiceStudioEngine`, the page's way to the program's commands.
// Runs at the start of every page in the main window's top frame, after the bridge. On any
// other host than the studio's site (with or without "www."), or without the bridge, it does
// nothing. The program puts the site's host name in place of the marker below.
(() => {
  "use strict";
  const siteHost = "@SITE_HOST@";
  const host = location.hostname;
  if (host !== siteHost && host !== "www." + siteHost) return;
  const bridge = window.__VELNA__;
  if (!bridge) return;

  const invoke = (cmd, args) => bridge.invoke(cmd, args === undefined || args === null ? {} : args);
  const engine = (msg) => invoke("engine_cmd", { msg });
  // The engine message: `cmd` first, then the page's options in their order; an option
  // named `cmd` replaces the command value.
  const message = (cmd, options) => ({ cmd, ...options });
  const orNull = (value) => (value === undefined || value === null ? null : value);

  // Voice id -> the page's progress callback for that voice's running download.
  const progress = new Map();

  const onVoiceProgress = (event) => {
    const pair = event && event.payload;
    if (!Array.isArray(pair)) return;
    const callback = progress.get(String(pair[0]));
    if (typeof callback === "function") callback(pair[1]);
  };
  invoke("event.listen", {
    event: "voice-progress",
    target: { kind: "Any" },
    handler: bridge.transformCallback(onVoiceProgress),
  }).catch(() => {});

  const normaliseState = (state) => {
    const s = state || {};
    return {
      device_id: s.device_id || "",
      engine: s.engine,
      audio_connector: s.audio_connector,
      running: !!s.running,
      latency_ms: orNull(s.latency_ms),
      error: orNull(s.error),
      busy: !!s.busy,
      infer_ms: orNull(s.infer_ms),
      f0_method: orNull(s.f0_method),
      route: orNull(s.route),
      measured: orNull(s.measured),
      cloud_link: orNull(s.cloud_link),
      buffer_ms: orNull(s.buffer_ms),
      monitor_output: orNull(s.monitor_output),
      monitor_error: orNull(s.monitor_error),
      local_ai: s.local_ai === undefined || s.local_ai === null ? true : s.local_ai,
      engine_kind: orNull(s.engine_kind),
      voice_switch: orNull(s.voice_switch),
    };
  };

  const normaliseCalibration = (reply) => {
    const r = reply || {};
    return {
      median_f0: orNull(r.median_f0),
      voiced_sec: r.voiced_sec === undefined || r.voiced_sec === null ? 0 : r.voiced_sec,
      reason: orNull(r.reason),
    };
  };

  // Sends an engine message and resolves with nothing.
  const command = (cmd) => async (options) => {
    await engine(message(cmd, options));
  };

  window.voiceStudioEngine = {
    getState: async () => normaliseState(await invoke("engine_state", {})),
    listInputs: async () => (await engine(message("inputs"))).devices,
    listOutputs: async () => (await engine(message("outputs"))).devices,
    start: command("start"),
    stop: async () => {
      await engine(message("stop"));
    },
    setMonitor: command("monitor"),
    setInput: command("input"),
    cloudTicket: command("cloud_ticket"),
    calibrate: async (options) => normaliseCalibration(await engine(message("calibrate", options))),
    setPitch: command("pitch"),
    setVoice: command("voice"),
    quickBench: (options) => engine(message("quick_bench", options)),
    openExternal: (url) =>
      invoke("opener.open_url", { url }).catch(() => invoke("open_external", { url })),
    installedVoices: () => invoke("installed_voices", {}),
    downloadVoice: async ({ voice_id, urls, token, onProgress }) => {
      const id = String(voice_id);
      progress.set(id, onProgress);
      try {
        await invoke("download_voice", { voiceId: voice_id, urls, token });
        onProgress(100);
      } finally {
        progress.delete(id);
      }
    },
    systemInfo: () => invoke("system_info", {}),
    localEngine: {
      status: () => invoke("local_engine_status", {}),
      install: () => invoke("install_local_engine", {}),
    },
  };
})();
