// A stand-in for the local voice engine that speaks the JSON-lines protocol and does what the
// test in charge scripts. It reads "standin.json" from its working directory (the folder it
// was copied to) at start; without one it answers every state query with "ready" and echoes
// every other request.
//
// Script (every key optional):
//   {"stderr": "text written to standard error at start",
//    "startup_sleep_ms": 0,                  before the first read
//    "exit_at_start": 3,                     ends at once with this code
//    "ignore_eof": false,                    keep running when standard input closes
//    "startup": [entry...],                  for state queries with id 0, in order; the last
//                                            one repeats; none: {"ok":true,"engine":"ready"}
//    "responses": [entry...]}                for every other request, in order; then echo
// Entry: {"wait_for_file": "name" (until it exists in the working directory),
//         "sleep_ms": n, "stderr": "...", "out": "raw text", "out_hex": "ff0a",
//         "reply": {...} (one compact line), "echo": true (reply with the request, working
//         directory and environment, merged over "reply"), "close_stdout": true,
//         "exit": code, "hang": true}
// Every start appends the process id to "starts.log"; every request line is appended as read
// to "requests.log"; both in the working directory.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Json = nlohmann::json;

void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void append_file(const char* name, const std::string& text) {
  std::ofstream(name, std::ios::app | std::ios::binary) << text;
}

Json environment() {
  Json env = Json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (name.rfind("VELNA_", 0) == 0 || name == "PYTHONUNBUFFERED") {
      env[name] = text.substr(equals + 1);
    }
  }
  return env;
}

// Never answers again, but ends with its parent so that no test leaves it behind.
[[noreturn]] void hang() {
  const pid_t parent = ::getppid();
  for (;;) {
    if (::getppid() != parent) std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void perform(const Json& entry, const Json& request) {
  if (auto it = entry.find("wait_for_file"); it != entry.end()) {
    const std::string name = it->get<std::string>();
    while (::access(name.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (auto it = entry.find("sleep_ms"); it != entry.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int>()));
  }
  if (auto it = entry.find("stderr"); it != entry.end()) write_fd(2, it->get<std::string>());
  if (auto it = entry.find("out"); it != entry.end()) write_fd(1, it->get<std::string>());
  if (auto it = entry.find("out_hex"); it != entry.end()) write_fd(1, from_hex(it->get<std::string>()));
  Json reply;
  if (auto it = entry.find("reply"); it != entry.end()) reply = *it;
  if (entry.value("echo", false)) {
    if (!reply.is_object()) reply = Json{{"ok", true}};
    char cwd[4096];
    reply["request"] = request;
    reply["cwd"] = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    reply["env"] = environment();
  }
  if (!reply.is_null()) write_fd(1, reply.dump() + "\n");
  if (entry.value("close_stdout", false)) ::close(1);
  if (auto it = entry.find("exit"); it != entry.end()) std::_Exit(it->get<int>());
  if (entry.value("hang", false)) hang();
}

}  // namespace

int main() {
  append_file("starts.log", std::to_string(::getpid()) + "\n");
  Json script = Json::object();
  if (std::ifstream file("standin.json"); file) {
    std::stringstream text;
    text << file.rdbuf();
    script = Json::parse(text.str());
  }
  if (auto it = script.find("stderr"); it != script.end()) write_fd(2, it->get<std::string>());
  if (auto it = script.find("exit_at_start"); it != script.end()) std::_Exit(it->get<int>());
  if (auto it = script.find("startup_sleep_ms"); it != script.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int>()));
  }
  const Json startup = script.value("startup", Json::array());
  const Json responses = script.value("responses", Json::array());
  std::size_t next_startup = 0;
  std::size_t next_response = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    append_file("requests.log", line + "\n");
    const Json request = Json::parse(line, nullptr, false);
    const bool startup_query = request.is_object() && request.value("cmd", "") == "state" &&
                               request.contains("id") && request["id"] == 0;
    if (startup_query) {
      if (startup.empty()) {
        perform(Json{{"reply", {{"ok", true}, {"engine", "ready"}}}}, request);
      } else {
        perform(startup[std::min(next_startup, startup.size() - 1)], request);
        ++next_startup;
      }
    } else if (next_response < responses.size()) {
      perform(responses[next_response++], request);
    } else {
      perform(Json{{"echo", true}}, request);
    }
  }
  if (script.value("ignore_eof", false)) hang();
  return 0;
}
