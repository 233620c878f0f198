// Runs the real main window (WebKitGTK, under Xvfb) in the test's process against the stand-in
// site, with the real plugins and a recording stand-in for the program's command handler.
//
//   WindowHarness harness;
//   harness.site.page("/start", scenario_page("return voiceStudioEngine.getState();"));
//   ASSERT_TRUE(harness.run(1));                 // until one report arrived
//   harness.site.reports()[0] ... harness.calls() ...
//
// The stand-in handler records every program command it receives and answers:
//   engine_state      the state last given by "test_set_state" {state}
//   engine_cmd        the reply given by "test_set_reply" {cmd, reply} for msg.cmd, else
//                     {"ok": true}; a reply {"reject": text} rejects with text
//   download_voice    stays pending until "test_finish_download" {voiceId, error?} settles
//                     the oldest pending download of that voice
//   system_info, open_external   the program's real commands
//   installed_voices, local_engine_status, install_local_engine   fixed answers
//   test_emit {event, payload}   emits from another thread, then answers from it
// Commands whose name begins with "test_" are not recorded.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "stand_in_site.h"

namespace velna::test {

struct RecordedCall {
  std::string command;
  Json args;
};

// The stand-in handler of https, http, mailto and tel addresses installed for this process
// (a .desktop file and mimeapps.list in temporary XDG folders); it writes each address it is
// given to a file instead of opening a browser.
class StandInUrlHandler {
 public:
  static StandInUrlHandler& instance();
  // The addresses opened so far, waiting up to timeout for at least n.
  std::vector<std::string> opened(std::size_t n = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::filesystem::path& root() const { return root_; }
  // The descriptors each start of the handler had, all starts one after the other.
  std::vector<int> descriptors() const;

 private:
  StandInUrlHandler();
  std::filesystem::path root_;
  std::filesystem::path record_;
};

class WindowHarness {
 public:
  WindowHarness();
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  StandInSite site;

  // How long a page may take to report by default: a sanitized build on a machine busy with
  // other window tests can take half a minute.
  static constexpr std::chrono::seconds kPageWait{60};

  // Builds the app, opens the main window and runs the event loop until `reports` reports
  // have arrived in all (or until timeout: false). `ready` runs on the UI thread after the
  // window was created.
  bool run(std::size_t reports, std::chrono::seconds timeout = kPageWait,
           std::function<void(const framework::AppHandle&)> ready = {});

  // After run: runs the event loop again (the window stays) until `reports` reports have
  // arrived in all. Between runs the test's thread is the UI thread and may use app().
  bool resume(std::size_t reports, std::chrono::seconds timeout = kPageWait);
  // The same, until done(reports so far) holds.
  bool resume_until(std::function<bool(const std::vector<Json>&)> done,
                    std::chrono::milliseconds timeout = kPageWait);

  framework::AppHandle app() const { return app_; }
  std::vector<RecordedCall> calls() const;
  std::vector<std::string> call_names() const;
  // Exit requests the page caused (kept from ending the test's loop).
  std::vector<std::optional<int>> exit_requests() const;
  // For a failure's message: the paths the site was asked for and the reports it has. run()
  // prints it, the web views' state and the test's processes when the reports do not come in
  // time.
  std::string site_seen() const;
  // The same, for the window's web views: address, loading, progress, responsive, mapped,
  // and what happened to their loads and web processes since the harness was made.
  std::string webview_state() const;
  // What happened to the web views' loads and web processes so far, one line each, oldest
  // first: "<seconds> s load started|redirected|committed|finished <address>",
  // "... load failed <address>: <error domain> <code>, <message>",
  // "... certificate refused for <address>, flags <flags>", "... web process ended, reason
  // <reason>". UI thread only.
  std::vector<std::string> webview_events() const;

 private:
  bool handle(framework::InvokeRequest request);
  void finish();

  framework::AppHandle app_;
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<std::optional<int>> exit_requests_;
  Json state_ = Json::object();
  std::map<std::string, Json> replies_;
  std::multimap<std::string, framework::Resolver> downloads_;  // oldest first per id
  std::size_t wanted_reports_ = 0;
  std::size_t reports_seen_ = 0;
  bool finishing_ = false;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  class EventRecorder;
  std::unique_ptr<EventRecorder> recorder_;  // the web views' load and process events
};

}  // namespace velna::test
