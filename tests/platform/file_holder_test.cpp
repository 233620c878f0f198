// Finding the child process that holds a file open, and seeing it end without reaping it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_holder.h"
#include "temp_dir.h"

namespace velna::platform {
namespace {

namespace fs = std::filesystem;

// A child that opens path for writing, tells the parent so through a pipe, and waits.
pid_t start_holder(const fs::path& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 'n';
  if (pid < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

bool readable(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, timeout_ms) == 1;
}

TEST(FileHolderTest, FindsTheChildHoldingAFileAndSeesItEndWithoutReapingIt) {
  test::TempDir dir;
  const fs::path held = dir / ".take.wav.0123abcd.part.wkdownload";
  const fs::path other = dir / "other.txt";
  test::write_file(other, "nobody holds this");
  const pid_t child = start_holder(held);
  ASSERT_GT(child, 0);
  // A file this process holds itself (opened after the fork) is not a child's.
  const fs::path own = dir / "own.txt";
  const int own_fd = open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(own_fd, 0);
  EXPECT_FALSE(open_child_holding(other));
  EXPECT_FALSE(open_child_holding(own));
  EXPECT_FALSE(open_child_holding(dir / "missing"));
  // The same file under another path: a link to it.
  fs::create_symlink(held, dir / "link");

  UniqueFd found = open_child_holding(held);
  ASSERT_TRUE(found);
  UniqueFd through_link = open_child_holding(dir / "link");
  EXPECT_TRUE(through_link);
  EXPECT_FALSE(readable(found.get(), 0)) << "the child still runs";
  EXPECT_TRUE(fcntl(found.get(), F_GETFD) & FD_CLOEXEC);

  kill(child, SIGKILL);
  EXPECT_TRUE(readable(found.get(), 10000)) << "the end of the child shows";
  // Not reaped: the child stays its parent's to wait for.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  close(own_fd);
}

}  // namespace
}  // namespace velna::platform
