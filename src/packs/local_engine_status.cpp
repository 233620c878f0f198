/*
 * Builds the page's status object from four sources: the "current.json" record, a GPU probe run on
 * the blocking pool, the manifest (cached copies allowed) and a snapshot of the install status.
 * Only engines_dir and the GPU probe can fail the command.
 */
#include "packs/local_engine_status.h"

#include "engine/user_folders.h"
#include "packs/gpu.h"
#include "packs/install_status.h"
#include "packs/release_files.h"

namespace velna::packs {

namespace runtime = framework::runtime;

runtime::Task<framework::CommandResult> local_engine_status(framework::AppHandle app) {
  auto engines = engine::engines_dir(app);
  if (!engines) co_return std::unexpected(engines.error());
  // Read before any await, so "installed" reflects the moment the command started.
  const std::optional<engine::Installed> installed = engine::read_current(*engines);
  auto gpu = co_await runtime::blocking([] { return probe_gpu(); });
  if (!gpu) co_return std::unexpected(gpu.error());
  // The record as it stands now, before the manifest is loaded.
  const std::optional<InstallStatus> progress = install_status_snapshot();

  Json offer = nullptr;
  // Uses the cache, unlike an install run; a load failure only leaves "offer" null.
  if (auto manifest = co_await load_manifest(app, /*bypass_cache=*/false); manifest) {
    const std::vector<Pack> candidates = candidate_packs(manifest->packs, *gpu);
    if (!candidates.empty()) {
      // The first candidate is the pack an install run would try first.
      const Pack& first = candidates.front();
      offer = Json::object();
      offer["variant"] = first.variant;
      offer["version"] = first.version;
      offer["download_bytes"] = first.size;  // unsigned integers, never floating-point
      offer["disk_bytes"] = first.unpacked_size;
    }
  }

  Json status = Json::object();
  status["installed"] = installed ? Json{{"variant", installed->variant}, {"version", installed->version}}
                                  : Json(nullptr);
  // The probe can succeed yet find no GPU; then "gpu" is null.
  status["gpu"] = *gpu ? gpu_info_json(**gpu) : Json(nullptr);
  status["offer"] = std::move(offer);
  // Null until the first install of the process has started.
  status["progress"] = progress ? install_status_json(*progress) : Json(nullptr);
  co_return status;
}

}  // namespace velna::packs
