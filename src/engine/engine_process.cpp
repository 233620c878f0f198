#include "engine/engine_process.h"

#include <system_error>
#include <thread>

#include "engine/user_folders.h"
#include "platform/cat.h"

namespace velna::engine {

namespace fs = std::filesystem;

framework::BreakableMutex<std::optional<EngineProcess>>& engine_slot =
    *new framework::BreakableMutex<std::optional<EngineProcess>>();
framework::BreakableMutex<std::optional<Json>>& last_engine_state =
    *new framework::BreakableMutex<std::optional<Json>>();
std::atomic<bool> local_engine_wanted{false};
std::atomic<bool> engine_pack_changed{false};

namespace {

constexpr const char* kEngineLock = "engine_lock";
constexpr const char* kEngineNotInstalled = "engine_not_installed";

// Whether the last stored state reply says the engine is running; a broken lock, nothing
// stored or anything but the value true counts as not running.
bool last_state_running() {
  auto cached = last_engine_state.lock();
  if (!cached) return false;
  const std::optional<Json>& state = **cached;
  if (!state || !state->is_object()) return false;
  auto running = state->find("running");
  return running != state->end() && running->is_boolean() && running->get<bool>();
}

EngineProcess take(std::optional<EngineProcess>& slot) {
  EngineProcess record = std::move(*slot);
  slot.reset();
  return record;
}

bool names_a_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<fs::path, std::string> lookup(const FolderLookup& custom, const AppHandle& app,
                                            bool resource) {
  if (custom) return custom(app);
  if (resource) return app->path().resource_dir();
  return framework::executable_dir();
}

struct Choice {
  fs::path exe;
  std::string kind;
};

// The installed pack when it is wanted, else the resource engine, else the installed pack.
std::optional<Choice> choose_executable(const AppHandle& app, const EngineOptions& options) {
  if (local_engine_wanted.load()) {
    if (auto installed = resolve_installed_engine(app)) {
      return Choice{std::move(installed->exe), std::move(installed->kind)};
    }
  }
  if (auto program_dir = lookup(options.program_dir, app, false)) {
    std::vector<fs::path> candidates;
    if (auto resource_dir = lookup(options.resource_dir, app, true)) {
      candidates.push_back(*resource_dir / "engine" / kEngineExeName);
    }
    candidates.push_back(*program_dir / "engine" / kEngineExeName);
    for (auto& candidate : candidates) {
      if (names_a_file(candidate)) return Choice{std::move(candidate), kBundledKind};
    }
  }
  if (auto installed = resolve_installed_engine(app)) {
    return Choice{std::move(installed->exe), std::move(installed->kind)};
  }
  return std::nullopt;
}

std::expected<EngineProcess, std::string> start_engine(const AppHandle& app,
                                                       const EngineOptions& options) {
  // Lowered before "current.json" is read, so an activation after this point is seen either
  // by this choice or by the next call.
  engine_pack_changed.store(false);
  auto choice = choose_executable(app, options);
  if (!choice) return std::unexpected(kEngineNotInstalled);

  auto log_dir = app->path().app_log_dir();
  if (!log_dir) return std::unexpected(log_dir.error());
  std::error_code ignored;
  fs::create_directories(*log_dir, ignored);
  // Without a log file the engine runs with its error output discarded.
  auto log = platform::open_for_writing(*log_dir / kEngineLogName);

  platform::ChildOptions process;
  process.program = fs::absolute(choice->exe, ignored);
  process.working_dir = process.program.parent_path();
  auto models = models_dir(app);
  if (!models) return std::unexpected(models.error());
  process.env = {{"VELNA_MODELS_DIR", models->string()},
                 {"VELNA_LOG_DIR", log_dir->string()},
                 {"PYTHONUNBUFFERED", "1"}};
  process.stdin_from = platform::Stdio::pipe();
  process.stdout_to = platform::Stdio::pipe();
  process.stderr_to = log ? platform::Stdio::fd(log->get()) : platform::Stdio::null();

  auto child = platform::ChildProcess::start(process);
  if (!child) return std::unexpected(child.error());
  platform::UniqueFd input = child->take_stdin();
  if (!input) return std::unexpected("no_stdin");
  platform::UniqueFd output = child->take_stdout();
  if (!output) return std::unexpected("no_stdout");
  // Our copy of the log file closes here; the engine keeps its own.
  return EngineProcess{std::move(*child), std::move(choice->kind),
                       EngineChannel{std::move(input), LineReader(std::move(output))}};
}

// Asks a fresh engine for its state until it says "ready" or "error", or the polls run out.
std::expected<void, std::string> await_startup(EngineProcess& engine, const EngineOptions& options) {
  const Json query = {{"cmd", "state"}, {"id", 0}};
  for (int poll = 0; poll < options.startup_polls; ++poll) {
    Deadline deadline;
    if (engine.has_answered) {
      deadline = std::chrono::steady_clock::now() + options.state_reply_limit;
    }
    auto reply = engine_request(engine.channel, query, deadline);
    if (!reply) return std::unexpected(reply.error());
    engine.has_answered = true;
    auto state = reply->find("engine");
    if (state != reply->end() && state->is_string() &&
        (*state == "ready" || *state == "error")) {
      return {};
    }
    std::this_thread::sleep_for(options.startup_pause);
  }
  return {};
}

bool is_state_request(const Json& msg) {
  auto cmd = msg.find("cmd");
  return cmd != msg.end() && cmd->is_string() && *cmd == "state";
}

// Adds the keys the page relies on: local_ai, local_pack_ready, engine_kind.
void complete_reply(const AppHandle& app, const std::string& kind, Json& reply) {
  auto local_ai = reply.find("local_ai");
  if (local_ai == reply.end() || !local_ai->is_boolean()) reply["local_ai"] = true;
  if (kind == kBundledKind) {
    if (reply["local_ai"] == false && resolve_installed_engine(app)) {
      reply["local_ai"] = true;
      reply["local_pack_ready"] = true;
    }
    auto engine_kind = reply.find("engine_kind");
    if (engine_kind == reply.end() || engine_kind->is_null()) reply["engine_kind"] = "local-bundled";
  } else {
    reply["engine_kind"] = kind;
  }
}

CommandResult reply_result(Json reply) {
  auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
  auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  return std::unexpected("engine_error");
}

}  // namespace

CommandResult engine_call(const AppHandle& app, Json msg, const EngineOptions& options) {
  // The page always sends an object; anything else is refused before the engine is touched.
  if (!msg.is_object()) return std::unexpected("engine_bad_request");

  auto guard = engine_slot.lock();
  if (!guard) return std::unexpected(kEngineLock);
  std::optional<EngineProcess>& slot = **guard;

  // An engine that has ended is dropped; a failed check counts as still running.
  if (slot) {
    auto ended = slot->child.try_wait();
    if (ended && ended->has_value()) slot.reset();
  }

  // After a pack change an idle engine is replaced; a running one serves on.
  if (slot && engine_pack_changed.load() && !last_state_running()) {
    stop_engine(take(slot), options);
    engine_pack_changed.store(false);
  }

  bool is_start = false;
  if (auto cmd = msg.find("cmd"); cmd != msg.end() && cmd->is_string()) {
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "start" || name == "quick_bench") {
      auto mode = msg.find("mode");
      const bool wish = name == "quick_bench" || (mode != msg.end() && *mode == "local");
      local_engine_wanted.store(wish);
      is_start = true;
      if (slot && !last_state_running()) {
        const bool bundled = slot->kind == kBundledKind;
        const bool switch_kind = bundled ? wish && resolve_installed_engine(app).has_value()
                                         : !wish;
        if (switch_kind) stop_engine(take(slot), options);
      }
    }
  }

  if (!slot) {
    auto started = start_engine(app, options);
    if (!started) return std::unexpected(started.error());
    slot.emplace(std::move(*started));
    if (is_start) {
      if (auto up = await_startup(*slot, options); !up) {
        if (up.error() == kEngineTimeout) {
          stop_engine(take(slot), options);
        } else {
          slot.reset();
        }
        return std::unexpected(up.error());
      }
    }
  }

  msg["id"] = 1;
  Deadline deadline;
  if (slot->has_answered && is_state_request(msg)) {
    deadline = std::chrono::steady_clock::now() + options.state_reply_limit;
  }
  auto reply = engine_request(slot->channel, msg, deadline);
  if (!reply) {
    if (reply.error() == kEngineStopped) slot.reset();
    if (reply.error() == kEngineTimeout) stop_engine(take(slot), options);
    return std::unexpected(reply.error());
  }
  slot->has_answered = true;
  complete_reply(app, slot->kind, *reply);
  return reply_result(std::move(*reply));
}

void stop_engine(EngineProcess record, const EngineOptions& options) {
  record.channel.stdin_pipe.reset();
  { EngineChannel gone = std::move(record.channel); }  // the reader, its buffer and its pipe
  for (int check = 0; check < options.stop_checks; ++check) {
    auto ended = record.child.try_wait();
    if (ended && ended->has_value()) return;
    std::this_thread::sleep_for(options.stop_pause);
  }
  (void)record.child.kill();
  (void)record.child.wait();
}

}  // namespace velna::engine
