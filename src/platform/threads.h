// Thread names and threads with a stack of a chosen size.
//
// Linux shows a process under its main thread's name (ps, top, pgrep, the system log) and a
// new thread starts with the name of the thread that made it; so the main thread keeps the
// program's own OS name ("velna") and the program's own name for it, "main", is kept here.
// Threads the program starts are named by their role.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace velna::platform {

// The OS allows thread names of up to this many characters.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread: the program's name and, cut to kMaxThreadNameLength, the OS name.
void name_this_thread(std::string_view name);
// The program's name for the main thread; the OS name (the process name) stays.
void name_main_thread(std::string_view name);
// The program's name for the calling thread; empty for a thread that was never named.
std::string this_thread_name();

// Runs job (which must not throw) on a new thread with the given stack size and name and waits
// for it to end; the error is the OS error of starting the thread.
std::expected<void, std::error_code> run_on_thread(std::size_t stack_bytes, std::string_view name,
                                                   const std::function<void()>& job);

}  // namespace velna::platform
