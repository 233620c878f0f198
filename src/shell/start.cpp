/*
 * Starts the program and wires it to the framework. start_program names the calling thread and
 * runs app_main, which calls run; an exception escaping run is printed with the thread's name and
 * turned into exit code 101. run registers the updater, process and opener plugins, the setup hook
 * and the command dispatcher, builds the configuration on its own large-stack thread, builds the
 * app and ends the process with the code the app's event loop returns. setup_hook creates the main
 * window and starts the auto-update engine. on_run_event reads the shared window_rebuilding flag
 * to refuse code-less exit requests while the main window is replaced.
 */
#include "shell/start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "config/app_config.h"
#include "framework/plugins/opener.h"
#include "framework/plugins/process.h"
#include "framework/plugins/updater.h"
#include "framework/runtime.h"
#include "packs/auto_update.h"
#include "platform/threads.h"
#include "shell/dispatcher.h"
#include "shell/main_window.h"

namespace velna::shell {

// Starts lowered so that ordinary exit requests pass on_run_event; only the window rebuild raises
// it.
std::atomic<bool> window_rebuilding{false};

namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// The message is flushed by hand because std::_Exit ends the process without flushing streams or
// running atexit handlers; the exit code is always 101.
[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailure);
}

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
framework::Context build_config_on_thread() {
  // Stays empty when building throws, which is how the waiting side tells failure apart; failure
  // then holds the exception's text.
  std::optional<framework::Context> context;
  std::string failure;
  // The body catches every exception itself, so a failed build reaches this thread only as text;
  // the lambda captures by reference, so the locals must outlive the thread.
  auto started = platform::run_on_thread(kConfigStackBytes, "config", [&] {
    try {
      context = config::build_app_context({});
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) {
    fail_start("unable to create thread with 8MiB stack: " + started.error().message());
  }
  // Reached after a started thread, so an empty context means the build threw and failure names
  // why.
  if (!context) fail_start("building the configuration failed: " + failure);
  return std::move(*context);
}

}  // namespace

// The arguments are ignored. The return is reached only when app_main throws, because run never
// returns, so the value is always 101.
int start_program(int, char**) {
  // "main" to the program only: the OS keeps the process name "velna".
  platform::name_main_thread("main");
  try {
    app_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread '%s' ended abnormally: %s\n", platform::this_thread_name().c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' ended abnormally\n", platform::this_thread_name().c_str());
  }
  return kStartFailure;
}

void app_main() { run(); }

void run() {
  framework::Builder builder;
  builder.plugin(std::make_shared<framework::UpdaterPlugin>());
  builder.plugin(std::make_shared<framework::ProcessPlugin>());
  builder.plugin(std::make_shared<framework::OpenerPlugin>());
  builder.setup(setup_hook);
  builder.invoke_handler(command_dispatcher);

  framework::Context context = build_config_on_thread();

  auto app = builder.build(std::move(context));
  if (!app) fail_start("failed to start Velna: " + app.error());

  std::exit((*app)->run(on_run_event));
}

std::expected<void, std::string> setup_hook(const framework::AppHandle& app) {
  auto window = create_main_window(app);
  if (!window) return std::unexpected(window.error());
  framework::runtime::spawn(packs::auto_update_engine(app));
  return {};
}

void on_run_event(const framework::AppHandle&, framework::RunEvent& event) {
  // An exit request with an exit code always passes; one without a code is refused only while the
  // rebuild flag is raised.
  if (event.kind == framework::RunEvent::Kind::exit_requested && !event.exit_code &&
      window_rebuilding.load()) {
    event.prevent_exit();
  }
}

}  // namespace velna::shell
