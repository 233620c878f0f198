// One engine pack install run, and the command install_local_engine that starts one.
//
// A run marks the status "checking", loads the signed manifest anew, probes the GPU and tries
// the packs that fit this machine in order: a candidate equal to the installed pack ends the
// run as done without a download; otherwise install_pack. The first success ends it as
// "done"; "disk_full" ends it as "failed" at once; else the next candidate, and the last
// candidate's error ("engine_not_published" without any) when none is left.
#pragma once
#include "framework/app.h"
#include "framework/runtime.h"
#include "packs/install_pack.h"

namespace velna::packs {

// The whole run; its outcome goes only to the install status. The caller has marked the
// install as running (begin_install).
framework::runtime::Task<void> install_engine_task(framework::AppHandle app,
                                                   InstallOptions options = {});

// The page's command: starts a run as a task of its own unless one is running, and answers
// null at once in either case. Runs on the UI thread; never fails.
framework::CommandResult install_local_engine(const framework::AppHandle& app);
framework::CommandResult install_local_engine(const framework::AppHandle& app,
                                              InstallOptions options);

}  // namespace velna::packs
