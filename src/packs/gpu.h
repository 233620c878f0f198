// The NVIDIA GPU probe and the choice of engine packs that fit the machine.
//
//   auto gpu = co_await runtime::blocking([] { return probe_gpu(); });  // blocks: not on a worker
//   auto candidates = candidate_packs(manifest.packs, *gpu);            // offered/tried in order
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "packs/engine_pack.h"

namespace velna::packs {

// The first NVIDIA GPU as the NVIDIA tool reports it. Absent means no usable GPU, never an error.
struct GpuInfo {
  std::string name;    // never empty
  std::string driver;  // dotted version, never empty
  std::uint64_t vram_mb = 0;
};

// The tool's two arguments: one CSV line per GPU with name, driver version and memory in MiB.
inline constexpr std::string_view kGpuQueryArgument =
    "--query-gpu=name,driver_version,memory.total";
inline constexpr std::string_view kGpuFormatArgument = "--format=csv,noheader,nounits";

// How long one run of the tool may take before it is killed and counts as failed. The tool
// answers within a few seconds even when it has to wake the driver; a hung tool must not hang
// the status command or an install for ever.
inline constexpr std::chrono::seconds kGpuToolTimeout{30};

// Runs "nvidia-smi.exe" from "SystemRoot"\System32 and then from "ProgramFiles"\NVIDIA
// Corporation\NVSMI (each only when its variable is set, holds valid UTF-8 and an absolute
// path, and a file is there) with the two arguments; the first run that exits with 0 and whose
// output parses gives the result. The search path is never used. Blocking; no shared state.
std::optional<GpuInfo> probe_gpu();
std::optional<GpuInfo> probe_gpu(std::chrono::milliseconds tool_timeout);

// Reads the first non-blank line of the tool's output: name, driver and memory, separated by
// commas and trimmed of Unicode white space; the memory's first word must be an unsigned 64-bit
// decimal number (one optional "+"). Anything else gives nothing.
std::optional<GpuInfo> parse_gpu_csv(std::string_view text);

// {"driver": ..., "name": ..., "vram_mb": integer}, keys in byte order.
Json gpu_info_json(const GpuInfo& gpu);

// One number per dot-separated piece (empty pieces included); never empty.
std::vector<std::uint64_t> version_numbers(std::string_view version);
// A piece trimmed of white space, read as an unsigned 64-bit decimal number with an optional
// single "+"; anything else counts as 0.
std::uint64_t next_version_number(std::string_view piece);

// Whether driver meets minimum: compared piece by piece, missing pieces counting as 0.
bool driver_meets(std::string_view driver, std::string_view minimum);

// The packs to offer and try, in order: the first "cuda" pack when the GPU meets its minimums,
// then the first "cpu" pack; the first "cuda" pack alone when it does not qualify and there is
// no "cpu" pack. Copies; packs itself is not changed.
std::vector<Pack> candidate_packs(const std::vector<Pack>& packs,
                                  const std::optional<GpuInfo>& gpu);

}  // namespace velna::packs
