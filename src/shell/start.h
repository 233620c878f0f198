// Program entry, start-up and the framework wiring.
#pragma once
#include <atomic>
#include <expected>
#include <string>

#include "framework/app.h"

namespace velna::shell {

// Raised while the main window is being rebuilt after a browser-process failure; an exit
// request without an exit code is refused meanwhile.
extern std::atomic<bool> window_rebuilding;

// Names the calling thread "main" and runs the program; returns the process exit code.
int start_program(int argc, char** argv);
void app_main();
[[noreturn]] void run();

std::expected<void, std::string> setup_hook(const framework::AppHandle& app);
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event);

}  // namespace velna::shell
