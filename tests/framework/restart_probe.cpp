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
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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
