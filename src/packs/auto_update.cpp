/*
 * Runs the delayed engine update check. After the delay it reads the installed pack, tidies the
 * engines folder, fetches the manifest and probes the GPU in a blocking job. It then starts the
 * shared install task only when the first candidate pack differs from the installed one.
 */
#include "packs/auto_update.h"

#include "engine/user_folders.h"
#include "packs/gpu.h"
#include "packs/install_status.h"
#include "packs/install_task.h"
#include "packs/pack_files.h"
#include "packs/release_files.h"

namespace velna::packs {

namespace runtime = framework::runtime;

void tidy_engines_dir(const std::filesystem::path& engines_dir,
                      const std::optional<std::string>& installed_dir) {
  // Held across both the running-install test and the prune, so two tidies never interleave.
  std::lock_guard lock(engines_tidy_mutex());
  if (install_may_be_running()) return;
  prune_engines_dir(engines_dir, installed_dir);
}

runtime::Task<void> auto_update_engine(framework::AppHandle app) {
  return auto_update_engine(std::move(app), AutoUpdateOptions{});
}

runtime::Task<void> auto_update_engine(framework::AppHandle app, AutoUpdateOptions options) {
  co_await runtime::sleep(options.delay);
  auto engines = engine::engines_dir(app);
  if (!engines) co_return;
  const std::optional<engine::Installed> installed = engine::read_current(*engines);
  if (!installed) {
    // Without an installed pack nothing is installed at start: a first install is always the
    // page's choice.
    tidy_engines_dir(*engines, std::nullopt);
    co_return;
  }
  tidy_engines_dir(*engines, installed->dir);

  // The cache is bypassed so that the check sees what the server offers now, not a stored copy.
  auto manifest = co_await load_manifest(app, /*bypass_cache=*/true);
  if (!manifest) co_return;
  auto probed = co_await runtime::blocking([] { return probe_gpu(); });
  const std::optional<GpuInfo> gpu = probed ? *probed : std::nullopt;  // a failed job: no GPU
  const std::vector<Pack> candidates = candidate_packs(manifest->packs, gpu);
  if (candidates.empty()) co_return;
  // Only the front candidate counts. Equal variant and version mean the installed pack is already
  // the first choice, so there is nothing to do.
  if (candidates.front().variant == installed->variant &&
      candidates.front().version == installed->version) {
    co_return;
  }
  // When begin_install refuses, the check ends without installing and without reporting anything.
  if (!begin_install()) co_return;
  co_await install_engine_task(app, std::move(options.install));
}

}  // namespace velna::packs
