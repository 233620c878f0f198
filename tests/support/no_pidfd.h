// A process without pidfds, as on a kernel before 5.3 or in a sandbox that refuses the call:
// pidfd_open fails with ENOSYS through a seccomp filter. The filter is the calling thread's,
// and every process it starts afterwards (posix_spawn, fork) inherits it across exec, down to
// the children of those; nothing removes it.
#pragma once

namespace velna::test {

// Installs the filter on the calling thread; false when it could not be.
bool refuse_pidfd_open();

// Whether pidfd_open is refused with ENOSYS in the calling thread (the filter works), and
// whether process pid runs under a seccomp filter ("Seccomp: 2" in its status).
bool pidfd_open_refused_here();
bool runs_under_seccomp_filter(int pid);

}  // namespace velna::test
