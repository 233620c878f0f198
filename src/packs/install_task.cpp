/*
 * Starts and runs one install. The command lets begin_install decide whether a run may start; the
 * spawned task resets the status, awaits run_install and hands its outcome to
 * install_status_finish. run_install loads the manifest anew, probes the GPU, reads the current
 * pack, then tries the candidates in order.
 */
#include "packs/install_task.h"

#include "engine/user_folders.h"
#include "packs/gpu.h"
#include "packs/install_status.h"
#include "packs/release_files.h"

namespace velna::packs {

namespace runtime = framework::runtime;

namespace {

// Steps 2 to 9 of a run: the installed version, or the error text it ends with.
runtime::Task<std::expected<std::string, std::string>> run_install(framework::AppHandle app,
                                                                   const InstallOptions& options) {
  // Skips the manifest cache, so a run always works from the manifest the server publishes now.
  auto manifest = co_await load_manifest(app, /*bypass_cache=*/true);
  if (!manifest) co_return std::unexpected(manifest.error());
  auto gpu = co_await runtime::blocking([] { return probe_gpu(); });
  if (!gpu) co_return std::unexpected(gpu.error());
  auto engines = engine::engines_dir(app);
  if (!engines) co_return std::unexpected(engines.error());
  // Read once: an earlier candidate of this run never changes it, since a run ends at its
  // first success.
  const std::optional<engine::Installed> installed = engine::read_current(*engines);

  std::string last_error = "engine_not_published";
  for (Pack& candidate : candidate_packs(manifest->packs, *gpu)) {
    if (installed && installed->variant == candidate.variant &&
        installed->version == candidate.version) {
      // Both variant and version must match; then the run reports done with this version without
      // downloading.
      co_return candidate.version;
    }
    // Copied first, because candidate is moved into install_pack on the next line.
    const std::string version = candidate.version;
    auto result = co_await install_pack(app, std::move(candidate), options);
    if (result) co_return version;
    // Full storage ends the run at once; any other error moves on to the next candidate.
    if (result.error() == "disk_full") co_return std::unexpected(result.error());
    last_error = result.error();
  }
  // With no candidates at all this is still "engine_not_published".
  co_return std::unexpected(last_error);
}

}  // namespace

runtime::Task<void> install_engine_task(framework::AppHandle app, InstallOptions options) {
  install_status_checking();
  // options lives in this coroutine's frame, which stays alive while run_install, holding a
  // reference to it, is awaited.
  install_status_finish(co_await run_install(std::move(app), options));
}

framework::CommandResult install_local_engine(const framework::AppHandle& app) {
  return install_local_engine(app, InstallOptions{});
}

framework::CommandResult install_local_engine(const framework::AppHandle& app,
                                              InstallOptions options) {
  // When begin_install says a run is active, nothing is spawned and the answer is still null.
  if (begin_install()) runtime::spawn(install_engine_task(app, std::move(options)));
  return Json(nullptr);
}

}  // namespace velna::packs
