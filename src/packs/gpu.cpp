/*
 * Finds the first NVIDIA GPU by running the NVIDIA tool from up to two absolute places taken from
 * environment variables, collecting its piped output under one deadline, and parsing the first
 * non-blank CSV line into a GpuInfo. Dotted driver versions become lists of numbers compared
 * position by position; with the VRAM minimum, this decides whether the first "cuda" pack is
 * offered ahead of the first "cpu" pack. Only the probe blocks; parsing, comparison and pack
 * choice are pure functions of their arguments.
 */
#include "packs/gpu.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/child_process.h"
#include "platform/text.h"

namespace velna::packs {
namespace {

namespace fs = std::filesystem;
using platform::trim_unicode_white_space;
using Clock = std::chrono::steady_clock;

// How often the exit of a tool whose output has ended is checked.
constexpr std::chrono::milliseconds kExitPollInterval{10};

// The tool's places, in the order they are tried.
std::vector<fs::path> gpu_tool_paths() {
  std::vector<fs::path> paths;
  // Gives a base folder only for a set variable holding valid UTF-8; any other value drops that
  // place from the list.
  auto base = [](const char* variable) -> std::optional<fs::path> {
    const char* value = std::getenv(variable);
    if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
    fs::path path(value);
    // A relative value would make the probe run whatever lies under the working directory.
    if (!path.is_absolute()) return std::nullopt;
    return path;
  };
  if (auto root = base("SystemRoot")) paths.push_back(*root / "System32" / "nvidia-smi.exe");
  if (auto programs = base("ProgramFiles")) {
    paths.push_back(*programs / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe");
  }
  return paths;
}

// Ends a tool that overran or broke: killed and reaped.
void give_up(platform::ChildProcess& child) {
  (void)child.kill();
  (void)child.wait();
}

// Runs the tool and gives its standard output when it exits with 0 within the limit.
std::optional<std::string> run_tool(const fs::path& program, std::chrono::milliseconds limit) {
  platform::ChildOptions options;
  options.program = program;
  options.args = {std::string(kGpuQueryArgument), std::string(kGpuFormatArgument)};
  options.stdin_from = platform::Stdio::null();
  options.stdout_to = platform::Stdio::pipe();
  options.stderr_to = platform::Stdio::null();  // never looked at
  auto child = platform::ChildProcess::start(options);
  if (!child) return std::nullopt;
  // One deadline covers both reading the output and waiting for the exit, so a tool that closes
  // its output but never exits is still bounded.
  const auto deadline = Clock::now() + limit;
  auto remaining_ms = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };

  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto remaining = remaining_ms();
    if (remaining <= 0) {
      give_up(*child);
      return std::nullopt;
    }
    // Each wait is capped at one second so the deadline is rechecked regularly; a wait that ends
    // without data just loops.
    auto readable = platform::wait_readable(
        out.get(), std::chrono::milliseconds(std::min<long long>(remaining, 1000)));
    if (!readable) {
      give_up(*child);
      return std::nullopt;
    }
    if (!*readable) continue;
    auto read = platform::read_some(out.get(), buffer, sizeof buffer);
    if (!read) {
      give_up(*child);
      return std::nullopt;
    }
    // Zero bytes means the tool closed its output; only then does the exit wait begin.
    if (*read == 0) break;
    text.append(buffer, *read);
  }
  out.reset();

  // The output has ended; the exit follows at once for a well-behaved tool.
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      give_up(*child);
      return std::nullopt;
    }
    if (*status) {
      // The tool has already been reaped here, so a non-zero exit needs no kill; its output is
      // dropped.
      if (!(*status)->success()) return std::nullopt;
      return text;
    }
    if (remaining_ms() <= 0) {
      give_up(*child);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

// An unsigned 64-bit decimal number: one optional "+", then only digits, at least one.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // from_chars fails on values above 64 bits, e.g. "18446744073709551616", which then gives
  // nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always gives at least one piece: "" gives {""}, "a..b" gives {"a", "", "b"}, and a trailing
// separator gives a trailing empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The shorter list counts as padded with zeros and the first differing position decides; equal
// lists pass, e.g. {551, 23} against {551, 23, 0}, while {550, 99} fails against {551}.
bool list_passes(const std::vector<std::uint64_t>& have, const std::vector<std::uint64_t>& need) {
  const std::size_t positions = std::max(have.size(), need.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < need.size() ? need[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

// No GPU never qualifies; a minimum the pack leaves absent is not checked.
bool cuda_qualifies(const Pack& pack, const std::optional<GpuInfo>& gpu) {
  if (!gpu) return false;
  if (pack.min_nvidia_driver && !driver_meets(gpu->driver, *pack.min_nvidia_driver)) return false;
  if (pack.min_vram_mb && gpu->vram_mb < *pack.min_vram_mb) return false;
  return true;
}

}  // namespace

std::optional<GpuInfo> probe_gpu() { return probe_gpu(kGpuToolTimeout); }

std::optional<GpuInfo> probe_gpu(std::chrono::milliseconds tool_timeout) {
  // A missing file, a failed or overrun run, or unparsable output moves on to the next place.
  for (const fs::path& path : gpu_tool_paths()) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) continue;
    const auto output = run_tool(path, tool_timeout);
    if (!output) continue;
    if (auto gpu = parse_gpu_csv(platform::decode_utf8_lossy(*output))) return gpu;
  }
  return std::nullopt;
}

std::optional<GpuInfo> parse_gpu_csv(std::string_view raw) {
  const std::string text = platform::decode_utf8_lossy(raw);
  // Only the first non-blank line counts, so with several GPUs the later lines are ignored.
  for (std::string_view line : split(text, '\n')) {
    // A "\r" before the "\n" is white space and goes with the trim.
    line = trim_unicode_white_space(line);
    if (line.empty()) continue;

    const auto fields = split(line, ',');
    // Fewer than three fields fails the whole parse rather than trying the next line; extra fields
    // are ignored.
    if (fields.size() < 3) return std::nullopt;
    const std::string_view name = trim_unicode_white_space(fields[0]);
    const std::string_view driver = trim_unicode_white_space(fields[1]);
    std::string_view memory = trim_unicode_white_space(fields[2]);
    // Keeps only the memory's first word, so "8192 MiB" reads as 8192.
    memory = memory.substr(0, platform::find_unicode_white_space(memory));
    const auto vram_mb = parse_unsigned(memory);
    if (!vram_mb || name.empty() || driver.empty()) return std::nullopt;
    return GpuInfo{std::string(name), std::string(driver), *vram_mb};
  }
  return std::nullopt;
}

Json gpu_info_json(const GpuInfo& gpu) {
  Json json = Json::object();
  json["name"] = gpu.name;
  json["driver"] = gpu.driver;
  json["vram_mb"] = gpu.vram_mb;
  return json;
}

std::uint64_t next_version_number(std::string_view piece) {
  // A piece that is not valid UTF-8 counts as 0.
  if (!platform::is_valid_utf8(piece)) return 0;
  return parse_unsigned(trim_unicode_white_space(piece)).value_or(0);
}

// "551.23" gives {551, 23}, "" gives {0}, "1..2" gives {1, 0, 2} and "x.5" gives {0, 5}.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  for (std::string_view piece : split(version, '.')) {
    numbers.push_back(next_version_number(piece));
  }
  return numbers;
}

// E.g. driver "551.23" against minimum "550.54.14" passes, since 551 > 550 decides at the first
// piece.
bool driver_meets(std::string_view driver, std::string_view minimum) {
  return list_passes(version_numbers(driver), version_numbers(minimum));
}

std::vector<Pack> candidate_packs(const std::vector<Pack>& packs,
                                  const std::optional<GpuInfo>& gpu) {
  // Points into packs at the first pack of the variant in list order, or gives null.
  auto first_of = [&](std::string_view variant) -> const Pack* {
    const auto found = std::find_if(packs.begin(), packs.end(),
                                    [&](const Pack& pack) { return pack.variant == variant; });
    return found == packs.end() ? nullptr : &*found;
  };
  const Pack* cuda = first_of("cuda");
  const Pack* cpu = first_of("cpu");

  std::vector<Pack> candidates;
  // Worked cases: a qualifying cuda with a cpu pack gives [cuda, cpu]; a non-qualifying cuda with
  // a cpu pack gives [cpu]; cuda alone, not qualifying, gives [cuda]; neither variant gives an
  // empty list.
  if (cuda && cuda_qualifies(*cuda, gpu)) candidates.push_back(*cuda);
  if (cpu) candidates.push_back(*cpu);
  if (candidates.empty() && cuda) candidates.push_back(*cuda);
  return candidates;
}

}  // namespace velna::packs
