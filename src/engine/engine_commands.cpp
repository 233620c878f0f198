#include "engine/engine_commands.h"

#include "platform/cat.h"
#include "platform/json_reader.h"

namespace velna::engine {

namespace runtime = framework::runtime;

Task<CommandResult> run_engine_call(AppHandle app, Json msg, EngineOptions options) {
  // The job is a named local: g++ 12 destroys temporaries of a co_await expression twice.
  auto exchange = [app = std::move(app), msg = std::move(msg), options = std::move(options)]() mutable {
    return engine_call(app, std::move(msg), options);
  };
  auto job = co_await runtime::blocking(std::move(exchange));
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return std::move(*job);
}

Task<CommandResult> engine_cmd(AppHandle app, Json msg) {
  EngineOptions options;
  auto body = engine_cmd(std::move(app), std::move(msg), std::move(options));
  co_return co_await std::move(body);
}

Task<CommandResult> engine_cmd(AppHandle app, Json msg, EngineOptions options) {
  // Writing the request walks the message recursively: a page's message nested past the
  // outside-JSON limit is refused before it is copied or anything reaches the engine.
  if (platform::exceeds_json_depth_limit(msg)) {
    co_return std::unexpected(cat("engine_bad_request: ", platform::json_depth_error()));
  }
  auto result = co_await run_engine_call(std::move(app), std::move(msg), std::move(options));
  co_return result;
}

Json loading_state() {
  return Json{{"audio_connector", "missing"}, {"busy", true},      {"device_id", ""},
              {"engine", "loading"},          {"error", nullptr},  {"latency_ms", nullptr},
              {"running", false}};
}

Json failed_state(const std::string& error) {
  const bool not_installed = error == "engine_not_installed";
  return Json{{"audio_connector", "missing"},
              {"device_id", ""},
              {"engine", not_installed ? "not_installed" : "error"},
              {"error", not_installed ? Json(nullptr) : Json(error)},
              {"latency_ms", nullptr},
              {"running", false}};
}

namespace {

// The answer while an exchange is in progress: the cached reply marked busy, or the loading
// form when nothing is cached or the cache's lock is broken.
Json busy_answer() {
  std::optional<Json> copy;
  if (auto cached = last_engine_state.lock()) copy = **cached;
  if (!copy) return loading_state();
  (*copy)["busy"] = true;
  return std::move(*copy);
}

}  // namespace

Task<Json> engine_state(AppHandle app) {
  EngineOptions options;
  auto answer = co_await engine_state(std::move(app), std::move(options));
  co_return answer;
}

Task<Json> engine_state(AppHandle app, EngineOptions options) {
  // Only tried: the guard goes again at once, before anything else is locked.
  const bool slot_free = engine_slot.try_lock().has_value();
  if (!slot_free) co_return busy_answer();

  Json request = Json::object();
  request["cmd"] = "state";
  auto reply = co_await run_engine_call(std::move(app), std::move(request), std::move(options));
  if (!reply) co_return failed_state(reply.error());
  if (auto cached = last_engine_state.lock()) **cached = *reply;
  co_return std::move(*reply);
}

}  // namespace velna::engine
