// Cost of one engine_call exchange with a held engine, against a bare write-line/read-line
// round trip over a pipe to the same echo program, both measured in this run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "engine/engine_process.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace velna;
using Clock = std::chrono::steady_clock;

// Each round times 20000 exchanges per side, and the figure printed is the median of 7 rounds,
// which is the fourth value after sorting.
constexpr int kExchanges = 20000;
constexpr int kRounds = 7;

// Nanoseconds per exchange of one round.
template <class F>
double per_exchange_ns(F exchange) {
  // The total steady-clock time includes the loop and the call of exchange, so both sides carry
  // the same overhead in their per-exchange figure.
  const auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) exchange();
  const auto spent = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return spent / kExchanges;
}

// Takes the values by copy, so sorting leaves the caller's vector as it was; with an even count it
// gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reference: the same request line written and one line read back, nothing else.
class BareRoundTrip {
 public:
  explicit BareRoundTrip(const fs::path& program) : child_(start(program)) {}
  // Writes one request, then reads until a newline arrives and drops everything up to it; bytes
  // after that newline stay in pending_ for the next exchange.
  void exchange() {
    if (!platform::write_all(child_.stdin_fd(), line_)) throw std::runtime_error("write");
    for (;;) {
      // Checking pending_ before reading lets a line that an earlier read already brought in
      // finish the exchange without blocking on the pipe.
      if (auto feed = pending_.find('\n'); feed != std::string::npos) {
        pending_.erase(0, feed + 1);
        return;
      }
      auto got = platform::read_some(child_.stdout_fd(), buffer_, sizeof buffer_);
      // An empty result or zero bytes means the read failed or the child closed its output; either
      // one ends the benchmark.
      if (!got || *got == 0) throw std::runtime_error("read");
      pending_.append(buffer_, *got);
    }
  }

 private:
  static platform::ChildProcess start(const fs::path& program) {
    platform::ChildOptions options;
    options.program = program;
    options.stdin_from = platform::Stdio::pipe();
    options.stdout_to = platform::Stdio::pipe();
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }
  platform::ChildProcess child_;
  // The echo engine answers this line with {"ok":true,"cmd":"ping","id":1}, one line per request.
  std::string line_ = "{\"cmd\":\"ping\",\"id\":1}\n";
  std::string pending_;
  char buffer_[8192];
};

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "velna-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in the buffer of pattern itself, so root below names the
  // folder it created.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  fs::create_directories(root / "resources" / "engine");
  // The echo program is copied into the resources folder that resource_dir and program_dir return
  // below.
  fs::copy_file(VELNA_ECHO_ENGINE, root / "resources" / "engine" / "velna-engine.exe");

  auto app = framework::Builder().build(config::build_app_context({}));
  if (!app) return 1;
  engine::EngineOptions options;
  options.resource_dir = [dir = root / "resources"](const framework::AppHandle&) { return dir; };
  options.program_dir = options.resource_dir;
  const Json ping = {{"cmd", "ping"}};
  auto call = [&] {
    auto reply = engine::engine_call(*app, ping, options);
    if (!reply) throw std::runtime_error(reply.error());
  };
  call();  // starts the engine; it is held from here on

  BareRoundTrip bare(VELNA_ECHO_ENGINE);
  std::vector<double> call_ns;
  std::vector<double> bare_ns;
  // Inside each round the bare side runs first and engine_call second, so both meet the machine
  // under the same load.
  for (int round = 0; round < kRounds; ++round) {
    bare_ns.push_back(per_exchange_ns([&] { bare.exchange(); }));
    call_ns.push_back(per_exchange_ns(call));
  }
  const double engine_call_us = median(call_ns) / 1000;
  const double bare_us = median(bare_ns) / 1000;
  std::printf("exchanges per round: %d, rounds: %d (medians)\n", kExchanges, kRounds);
  std::printf("bare line round trip:  %8.2f us\n", bare_us);
  std::printf("engine_call exchange:  %8.2f us\n", engine_call_us);
  std::printf("ratio: %.2f x, extra: %.2f us per exchange\n", engine_call_us / bare_us,
              engine_call_us - bare_us);
  fs::remove_all(root);
  return 0;
}
