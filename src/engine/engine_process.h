// The engine process manager: engine_call is the one road by which a message reaches the
// local voice engine. It owns the held engine (engine_slot), replaces it after a pack change or
// when the page asks for the other engine kind, starts it with its environment, waits for a
// freshly started engine to come up and completes each reply with the keys the page expects.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine_protocol.h"
#include "framework/app.h"
#include "framework/breakable_mutex.h"
#include "framework/json.h"
#include "platform/child_process.h"

namespace velna::engine {

using framework::AppHandle;
using framework::CommandResult;

inline constexpr const char* kBundledKind = "bundled";
inline constexpr const char* kEngineExeName = "velna-engine.exe";
inline constexpr const char* kEngineLogName = "engine-output.log";

// A freshly started engine is asked for its state up to this many times, this far apart,
// before a "start" or "quick_bench" goes on regardless.
inline constexpr int kStartupPolls = 360;
inline constexpr std::chrono::milliseconds kStartupPause{500};
// stop_engine gives the engine this many exit checks, this far apart, before killing it.
inline constexpr int kStopChecks = 30;
inline constexpr std::chrono::milliseconds kStopPause{100};
// An engine that has answered before must answer a state request within this time, or it is
// taken for hung and stopped. Other requests (a benchmark, a calibration) may take as long as
// they need.
inline constexpr std::chrono::seconds kStateReplyLimit{30};

// The held engine: the process, its kind and its two pipes.
struct EngineProcess {
  platform::ChildProcess child;
  std::string kind;  // kBundledKind, or "local-" + the pack's variant
  EngineChannel channel;
  bool has_answered = false;  // past its start-up: it answered at least one request
};

// Process-wide state, empty or false at start and never torn down.
// The held engine; held by engine_call for a whole exchange, only tried by engine_state.
extern framework::BreakableMutex<std::optional<EngineProcess>>& engine_slot;
// The last state reply stored by engine_state; engine_call reads only its "running".
extern framework::BreakableMutex<std::optional<Json>>& last_engine_state;
// The page's last wish for the installed engine ("start" with mode "local", "quick_bench").
extern std::atomic<bool> local_engine_wanted;
// Raised by the pack installer after it activated a new pack; lowered by engine_call.
extern std::atomic<bool> engine_pack_changed;

using FolderLookup = std::function<std::expected<std::filesystem::path, std::string>(const AppHandle&)>;

// Where the resource engine is looked for and how long engine_call waits. The program uses
// the defaults; tests put the folders and shorter waits in.
struct EngineOptions {
  FolderLookup resource_dir;  // empty: the path resolver's resource directory
  FolderLookup program_dir;   // empty: the folder of the running executable
  int startup_polls = kStartupPolls;
  std::chrono::milliseconds startup_pause = kStartupPause;
  int stop_checks = kStopChecks;
  std::chrono::milliseconds stop_pause = kStopPause;
  std::chrono::milliseconds state_reply_limit = kStateReplyLimit;
};

// Forwards msg (a JSON object; its "id" becomes 1) to the engine, starting one first when
// none is held, and answers the completed reply or an error text. Blocking; waits for
// engine_slot as long as it takes.
CommandResult engine_call(const AppHandle& app, Json msg, const EngineOptions& options = {});

// Ends an engine taken out of engine_slot: input closed, then up to stop_checks exit checks
// stop_pause apart, then killed and reaped.
void stop_engine(EngineProcess record, const EngineOptions& options = {});

}  // namespace velna::engine
