/*
 * Routes each page command by exact name to its body and settles the request's promise with the
 * result. Quick commands are answered on the calling thread. Slow ones are moved into a coroutine
 * task handed to runtime::spawn, which answers once the awaited body finishes. Every handled name
 * returns true, so the caller knows the promise will be settled.
 */
#include "shell/dispatcher.h"

#include <string_view>

#include "engine/engine_commands.h"
#include "framework/runtime.h"
#include "packs/install_task.h"
#include "packs/local_engine_status.h"
#include "packs/voice_models.h"
#include "shell/system_commands.h"

namespace velna::shell {
namespace {

using framework::CommandResult;
using framework::InvokeRequest;
namespace runtime = framework::runtime;

// Each body's task is named before it is awaited: g++ 12 may destroy temporaries inside a
// co_await expression twice.

void answer(InvokeRequest& request, CommandResult result) {
  // Each handled request reaches this call once, either directly or from its task.
  request.resolver.settle(std::move(result));
}

// A nothing-result answers null.
CommandResult nothing_as_null(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  // Success carries no value, so the page receives JSON null.
  return Json(nullptr);
}

runtime::Task<void> run_engine_cmd(InvokeRequest request) {
  auto msg = framework::arg_value(request, "msg");
  // Taking request by value puts it in the coroutine frame, so it outlives the dispatcher's
  // return. answer returns void, so co_return can carry the call.
  if (!msg) co_return answer(request, std::unexpected(msg.error()));
  auto body = engine::engine_cmd(request.app, std::move(*msg));
  answer(request, co_await std::move(body));
}

runtime::Task<void> run_engine_state(InvokeRequest request) {
  auto body = engine::engine_state(request.app);
  answer(request, co_await std::move(body));
}

runtime::Task<void> run_download_voice(InvokeRequest request) {
  auto voice_id = framework::arg_string(request, "voiceId");
  // Arguments are read in order; the first one that fails answers with its error, and later ones
  // are not read.
  if (!voice_id) co_return answer(request, std::unexpected(voice_id.error()));
  auto urls = framework::arg_string_list(request, "urls");
  if (!urls) co_return answer(request, std::unexpected(urls.error()));
  auto token = framework::arg_string(request, "token");
  if (!token) co_return answer(request, std::unexpected(token.error()));
  auto body = packs::download_voice(request.app, std::move(*voice_id), std::move(*urls),
                                    std::move(*token));
  answer(request, co_await std::move(body));
}

runtime::Task<void> run_local_engine_status(InvokeRequest request) {
  auto body = packs::local_engine_status(request.app);
  answer(request, co_await std::move(body));
}

}  // namespace

bool command_dispatcher(InvokeRequest request) {
  // A view into request.command, used only for comparisons before request is moved into a task; it
  // is not read after that move.
  const std::string_view name = request.command;

  // Answered at once, on the UI thread.
  if (name == "system_info") {
    answer(request, system_info());
    return true;
  }
  if (name == "open_external") {
    auto url = framework::arg_string(request, "url");
    if (!url) {
      answer(request, std::unexpected(url.error()));
    } else {
      answer(request, nothing_as_null(open_external(request.app, *url)));
    }
    return true;
  }
  if (name == "installed_voices") {
    answer(request, packs::installed_voices(request.app));
    return true;
  }
  if (name == "install_local_engine") {
    answer(request, packs::install_local_engine(request.app));
    return true;
  }

  // Answered from a task; the UI thread returns to its loop at once.
  if (name == "engine_cmd") {
    runtime::spawn(run_engine_cmd(std::move(request)));
    return true;
  }
  if (name == "engine_state") {
    runtime::spawn(run_engine_state(std::move(request)));
    return true;
  }
  if (name == "download_voice") {
    runtime::spawn(run_download_voice(std::move(request)));
    return true;
  }
  if (name == "local_engine_status") {
    runtime::spawn(run_local_engine_status(std::move(request)));
    return true;
  }
  return false;
}

}  // namespace velna::shell
