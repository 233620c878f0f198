// velna_own_network PROGRAM [ARGS...]: runs PROGRAM in a network namespace of its own whose
// loopback is up. Tests that bind the build's fixed site and API ports then run side by side
// (each sees only its own 127.0.0.1) instead of one after another. Needs CAP_SYS_ADMIN (root,
// as in CI); the build uses it only where a probe at configure time could make a namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "velna_own_network: no network namespace: %s\n", std::strerror(errno));
    return 1;
  }
  // A new namespace's loopback starts down.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) {
    std::fprintf(stderr, "velna_own_network: cannot bring up lo: %s\n", std::strerror(errno));
    return 1;
  }
  close(fd);
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "velna_own_network: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
