/*
 * Makes pidfd_open fail with ENOSYS through a seccomp filter and checks whether that took effect.
 * refuse_pidfd_open loads a BPF program that first checks the architecture and then the system
 * call number, allowing everything else. pidfd_open_refused_here tests the filter by making the
 * call itself. runs_under_seccomp_filter reads a process's status for its seccomp mode.
 */
#include "no_pidfd.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>

namespace velna::test {
namespace {

#if defined(__x86_64__)
// The first check compares against kArch, so calls made under any other architecture's numbering
// skip the number test.
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

}  // namespace

bool refuse_pidfd_open() {
  sock_filter program[] = {
      // A system call of another architecture's numbering is let through unread.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is the instruction count, seven here.
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without CAP_SYS_ADMIN a filter needs no_new_privs, which is the thread's own as well.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) return true;
  // no_new_privs cannot be cleared once set, and processes started afterwards inherit it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

bool pidfd_open_refused_here() {
  // A call that succeeds means the filter is not in force; the new descriptor is closed so the
  // check leaks none.
  const long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  // Any error other than ENOSYS is not counted as the filter's refusal.
  return errno == ENOSYS;
}

bool runs_under_seccomp_filter(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "Seccomp:\t2": filtered; 0 is none, 1 strict mode.
    if (line.rfind("Seccomp:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1) == "2";
  }
  return false;
}

}  // namespace velna::test
