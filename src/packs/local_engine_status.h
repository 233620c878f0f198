// The command local_engine_status: the installed pack, the NVIDIA GPU, the pack the client
// would install now and the current or last install, in one JSON object:
//   {"gpu": GpuInfo or null, "installed": {"variant", "version"} or null,
//    "offer": {"disk_bytes", "download_bytes", "variant", "version"} or null,
//    "progress": InstallStatus or null}
// It fails only when engines_dir cannot be had or the GPU probe job fails; a manifest that
// cannot be loaded gives "offer" null.
#pragma once
#include "framework/app.h"
#include "framework/runtime.h"

namespace velna::packs {

framework::runtime::Task<framework::CommandResult> local_engine_status(framework::AppHandle app);

}  // namespace velna::packs
