// The stand-in studio site: an HTTPS server on 127.0.0.1 (the test CA's certificate covers
// localhost, www.localhost, other.localhost and 127.0.0.1) serving pages that a test writes,
// and collecting what those pages report back.
//
//   StandInSite site;                                  // the site's port: lock "site_port"
//   site.page("/start", scenario_page(R"(return typeof voiceStudioEngine;)"));
//   site.on_report([&](const Json& report) { ... });   // server thread
//   site.start();
//
// A page reports by POSTing JSON to "/report" (scenario_page does it for the test).
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_server.h"

namespace velna::test {

class StandInSite {
 public:
  explicit StandInSite(int port = test_ports::site);

  // Serves html at path (GET), replacing an earlier page there. Any time, also while running.
  void page(const std::string& path, std::string html);
  // Serves html at path, but holds every request for it until release(path) or stop(): a
  // navigation to it stays pending for as long as a test needs, however slow the machine.
  void held_page(const std::string& path, std::string html);
  void release(const std::string& path);
  // Serves body at path (GET) with its content type and extra headers (Content-Disposition,
  // Set-Cookie, ...), replacing an earlier page or file there.
  void file(const std::string& path, std::string body, std::string content_type,
            std::map<std::string, std::string> headers = {});
  // Serves at path a response that announces size bytes but closes the connection after the
  // first part (a transfer that fails midway).
  void broken_file(const std::string& path, std::string first_part, std::size_t size,
                   std::map<std::string, std::string> headers = {});
  // Serves at path a response that announces size bytes of "x" and sends them chunk bytes at a
  // time, one chunk per interval (a slow download, still running while a test acts on it).
  void slow_file(const std::string& path, std::size_t size, std::size_t chunk,
                 std::chrono::milliseconds interval,
                 std::map<std::string, std::string> headers = {});
  // Called on a server thread for every report, after it is stored.
  void on_report(std::function<void(const nlohmann::json&)> callback);
  // Starts listening; throws when another process listens on the port.
  void start();
  void stop();
  ~StandInSite() { stop(); }

  std::vector<nlohmann::json> reports() const;
  // Waits for the n-th report (1-based) from a thread that is not the UI thread.
  std::optional<nlohmann::json> wait_report(std::size_t n, std::chrono::milliseconds timeout);
  // The paths the site was asked for, in order (GET only).
  std::vector<std::string> requests() const;

  // "https://<host>:<port><path>"
  std::string url(const std::string& path, const std::string& host = "localhost") const;
  int port() const { return server_.port(); }

 private:
  TestHttpsServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::set<std::string> held_;
  bool stopping_ = false;
  struct File {
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::size_t broken_size = 0;  // the announced size of a broken transfer, else 0
    std::size_t slow_size = 0;    // the size of a slow transfer, else 0
    std::size_t slow_chunk = 0;
    std::chrono::milliseconds slow_interval{0};
  };
  std::map<std::string, File> files_;
  std::vector<nlohmann::json> reports_;
  std::vector<std::string> requests_;
  std::function<void(const nlohmann::json&)> on_report_;
};

// A page whose script runs body as the inside of an async function once the page script has
// run, and reports {"ok": true, "value": <returned>} or {"ok": false, "error": <text>},
// with "page" = location.href. body may use report(value) for extra reports and
// `until(predicate)` to wait.
std::string scenario_page(const std::string& body, const std::string& report_base = "");

// The start page reports {"restarting": true} and asks the client for one restart through the
// process plugin; from then on the start page only reports {"back": true}. Installs the site's
// report callback; the new page is in place before the first page hears its report answered,
// and the restart waits for before_restart, which the callback calls first.
void serve_one_restart(StandInSite& site, std::function<void()> before_restart = {});

}  // namespace velna::test
