// The GPU tool's output and the driver version numbers read from it and from the manifest.
#include <cstdint>
#include <string_view>

#include "../fuzz_support.h"
#include "packs/gpu.h"

using velna::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto gpu = velna::packs::parse_gpu_csv(text)) {
    require(!gpu->name.empty() && !gpu->driver.empty(), "a GPU without name or driver");
    const auto json = velna::packs::gpu_info_json(*gpu);
    require(json["vram_mb"].get<std::uint64_t>() == gpu->vram_mb, "memory changed in JSON");
  }

  // The input also as two versions, the driver and the minimum, split at the first line break.
  const auto split = text.find('\n');
  const std::string_view driver = text.substr(0, split);
  const std::string_view minimum =
      split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  require(!velna::packs::version_numbers(driver).empty(), "no version numbers");
  require(velna::packs::driver_meets(driver, driver), "a driver below its own version");
  const bool up = velna::packs::driver_meets(driver, minimum);
  const bool down = velna::packs::driver_meets(minimum, driver);
  require(up || down, "two versions that neither meets");
  velna::packs::next_version_number(driver);
  return 0;
}
