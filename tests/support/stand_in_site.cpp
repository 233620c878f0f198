/*
 * An HTTPS test site that serves pages and files a test sets at run time, records the path of
 * every GET, and collects the JSON that pages POST to "/report". Handlers run on server threads
 * and share the maps, the held set and the report list under mutex_. changed_ wakes both GETs held
 * on a path and callers of wait_report. Pages, files and the report callback may change at any
 * time, and stop() frees held requests before the server stops. scenario_page and
 * serve_one_restart build page scripts that use this reporting path.
 */
#include "stand_in_site.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace velna::test {

StandInSite::StandInSite(int port) : server_(port) {
  auto& raw = server_.raw();
  // One request per connection: stopping the server never waits out an idle keep-alive.
  raw.set_keep_alive_max_count(1);
  // Every GET first notes its path, then waits while the path is held, then copies the file or
  // page under the lock. The response is built after the lock is released, so a slow or broken
  // transfer never blocks other handlers or the test.
  raw.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::string body;
    bool found = false;
    std::optional<File> file;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request.path);
      changed_.notify_all();
      // The predicate is checked again on every wakeup, so only release(path) or stop() lets a
      // held request go on.
      changed_.wait(lock, [&] { return stopping_ || !held_.contains(request.path); });
      // A file wins over a page here, but page() and the file setters each erase the other kind,
      // so a path has only one of them.
      if (auto it = files_.find(request.path); it != files_.end()) file = it->second;
      if (auto it = pages_.find(request.path); it != pages_.end()) {
        body = it->second;
        found = true;
      }
    }
    if (file) {
      for (const auto& [name, value] : file->headers) response.set_header(name, value);
      response.set_header("Cache-Control", "no-store");
      // A nonzero slow_size picks this branch before broken_size is looked at. Each call sleeps
      // one interval, then writes at most chunk bytes of 'x', capped by the length the server asks
      // for. With chunk 4, a 10-byte file goes out as 4, 4 and then 2 bytes.
      if (file->slow_size > 0) {
        response.set_content_provider(
            file->slow_size, file->content_type,
            [chunk = file->slow_chunk, interval = file->slow_interval](
                std::size_t, std::size_t length, httplib::DataSink& sink) {
              std::this_thread::sleep_for(interval);
              const std::string part(std::min(chunk, length), 'x');
              return sink.write(part.data(), part.size());
            });
        return;
      }
      // A broken_size of 0 marks an ordinary file, served whole with its content type.
      if (file->broken_size == 0) {
        response.set_content(file->body, file->content_type);
        return;
      }
      // The first part goes out, then the transfer fails and the connection closes.
      response.set_content_provider(
          file->broken_size, file->content_type,
          [part = file->body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Only the first call writes anything. The false on the next call ends the transfer
            // short of broken_size.
            if (offset == 0) {
              sink.write(part.data(), part.size());
              return true;
            }
            return false;
          });
      return;
    }
    if (!found) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(body, "text/html; charset=utf-8");
  });
  // A body that does not parse is still stored, as {"unparsed": body}. The callback is copied
  // under the lock and run after it is released, so it may call page() or other locking members,
  // as serve_one_restart does.
  raw.Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
    auto report = nlohmann::json::parse(request.body, nullptr, false);
    if (report.is_discarded()) report = nlohmann::json{{"unparsed", request.body}};
    std::function<void(const nlohmann::json&)> callback;
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      callback = on_report_;
    }
    changed_.notify_all();
    if (callback) callback(report);
    // Pages loaded from a string report across origins.
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content("{}", "application/json");
  });
}

void StandInSite::start() {
  {
    std::lock_guard lock(mutex_);
    // Clearing stopping_ lets the site start again after stop().
    stopping_ = false;
  }
  server_.start();
}

void StandInSite::page(const std::string& path, std::string html) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
  pages_[path] = std::move(html);
}

void StandInSite::file(const std::string& path, std::string body, std::string content_type,
                       std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex_);
  pages_.erase(path);
  files_[path] = File{std::move(body), std::move(content_type), std::move(headers), 0};
}

void StandInSite::broken_file(const std::string& path, std::string first_part, std::size_t size,
                              std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex_);
  pages_.erase(path);
  files_[path] = File{std::move(first_part), "application/octet-stream", std::move(headers), size};
}

void StandInSite::slow_file(const std::string& path, std::size_t size, std::size_t chunk,
                            std::chrono::milliseconds interval,
                            std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex_);
  pages_.erase(path);
  File file{"", "application/octet-stream", std::move(headers), 0};
  file.slow_size = size;
  file.slow_chunk = chunk;
  file.slow_interval = interval;
  files_[path] = std::move(file);
}

void StandInSite::held_page(const std::string& path, std::string html) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
  pages_[path] = std::move(html);
  // The path stays held until release(path), even across later page() calls for it.
  held_.insert(path);
}

void StandInSite::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  changed_.notify_all();
}

// stopping_ is set and broadcast before the server stops, so handlers waiting on held paths
// return.
void StandInSite::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

void StandInSite::on_report(std::function<void(const nlohmann::json&)> callback) {
  std::lock_guard lock(mutex_);
  on_report_ = std::move(callback);
}

std::vector<nlohmann::json> StandInSite::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::optional<nlohmann::json> StandInSite::wait_report(std::size_t n,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns the n-th report even if more have arrived, or nullopt once timeout passes without it.
  if (!changed_.wait_for(lock, timeout, [&] { return reports_.size() >= n; })) return std::nullopt;
  return reports_[n - 1];
}

std::vector<std::string> StandInSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string StandInSite::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(server_.port()) + path;
}

// body is pasted as raw script into an async function. An empty report_base makes the report URL
// the relative "/report".
std::string scenario_page(const std::string& body, const std::string& report_base) {
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>stand-in studio</title></head><body>
<a id="link" href="https://example.invalid/">link</a>
<script>
"use strict";
const report = (value) => fetch(")" + report_base + R"(/report", {
  method: "POST", mode: "no-cors", body: JSON.stringify(value),
});
const until = async (predicate, ms = 5000) => {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
};
(async () => {
  try {
    const value = await (async () => {
)" + body + R"(
    })();
    await report({ ok: true, value, page: location.href });
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    await report({ ok: false, error: text, page: location.href });
  }
})();
</script></body></html>
)";
}

// The callback keeps a reference to site, so site must outlive it. The POST answer goes out only
// after the callback returns. That is why before_restart runs and the second page is in place
// before the first page's fetch resolves and asks for the restart.
void serve_one_restart(StandInSite& site, std::function<void()> before_restart) {
  site.page("/start", R"(<!doctype html><title>studio</title><script>
    fetch("/report", { method: "POST", body: JSON.stringify({ restarting: true }) })
      .then(() => window.__VELNA__.invoke("process.restart", {}));
  </script>)");
  site.on_report([&site, before_restart = std::move(before_restart)](const nlohmann::json& report) {
    if (report.contains("restarting")) {
      if (before_restart) before_restart();
      site.page("/start", R"(<!doctype html><title>studio</title><script>
        fetch("/report", { method: "POST", body: JSON.stringify({ back: true }) });
      </script>)");
    }
  });
}

}  // namespace velna::test
