// A program that runs the framework's application without a window and asks it for a restart
// in one of the ways below, writing what happens to a record file, one line each:
//
//   restart_probe <way> <record>
//
// "start <pid>" when it starts, then what the way records, then "answer: ok" or
// "answer: <error>" for each restart answered. A start that finds a start already recorded is
// the program a restart started: it records its own start and ends at once.
//
// Ways:
//   exit-then-restart  an exit with code 3 is admitted, and a restart asked for in the same
//                      pass of the event loop
//   nested             two restarts asked for from a loop run inside the event loop's, as a
//                      modal dialog runs one; after a second, "nested: alone" or
//                      "nested: not alone" tells whether this was still the only start, and
//                      the loop ends
//   invoke             (no restart) while the event loop runs busy for a second, another
//                      thread hands it functions through g_main_context_invoke; records
//                      "invoked elsewhere: N", how many ran on a thread other than the loop's,
//                      then exits with 0
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>

#include "config/app_config.h"
#include "framework/app.h"

namespace {

std::string record_file;

void record(const std::string& line) {
  std::ofstream(record_file, std::ios::app) << line << "\n";
}

int starts_recorded() {
  std::ifstream in(record_file);
  std::string line;
  int starts = 0;
  while (std::getline(in, line)) starts += line.starts_with("start ") ? 1 : 0;
  return starts;
}

void answer(std::expected<void, std::string> outcome) {
  record(outcome ? "answer: ok" : "answer: " + outcome.error());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string way = argv[1];
  record_file = argv[2];
  const bool restarted = starts_recorded() > 0;
  record("start " + std::to_string(getpid()));
  if (restarted) return 0;

  auto app = velna::framework::Builder()
                 .setup([way](const velna::framework::AppHandle& app)
                            -> std::expected<void, std::string> {
                   if (way == "exit-then-restart") {
                     app->post_to_ui([app] {
                       app->request_exit(3);
                       app->request_restart(answer);
                     });
                   } else if (way == "nested") {
                     app->post_to_ui([app] {
                       GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
                       app->post_to_ui([app] {
                         app->request_restart(answer);
                         app->request_restart(answer);
                       });
                       g_timeout_add_once(1000, [](gpointer data) {
                         record(starts_recorded() == 1 ? "nested: alone" : "nested: not alone");
                         g_main_loop_quit(static_cast<GMainLoop*>(data));
                       }, loop);
                       g_main_loop_run(loop);
                       g_main_loop_unref(loop);
                     });
                   } else if (way == "invoke") {
                     app->post_to_ui([app] {
                       static const std::thread::id loop_thread = std::this_thread::get_id();
                       static std::atomic<int> elsewhere{0};
                       static std::atomic<bool> done{false};
                       // Keeps the loop passing, as a busy window does.
                       g_idle_add([](gpointer) { return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
                                  nullptr);
                       std::thread([app] {
                         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                         while (std::chrono::steady_clock::now() < end) {
                           g_main_context_invoke(nullptr, [](gpointer) {
                             if (std::this_thread::get_id() != loop_thread) ++elsewhere;
                             return G_SOURCE_REMOVE;
                           }, nullptr);
                         }
                         done = true;
                         app->post_to_ui([app] {
                           record("invoked elsewhere: " + std::to_string(elsewhere.load()));
                           app->request_exit(0);
                         });
                       }).detach();
                     });
                   } else {
                     return std::unexpected("unknown way " + way);
                   }
                   return {};
                 })
                 .build(velna::config::build_app_context({}));
  if (!app) return 2;
  const int code =
      (*app)->run([](const velna::framework::AppHandle&, velna::framework::RunEvent&) {});
  record("ended " + std::to_string(code));
  return code;
}
