/*
 * Exercises the process runner: ChildProcess::start takes ChildOptions (program, arguments,
 * working folder, added variables, and where stdin, stdout and stderr go), and
 * run_capturing_stdout runs a child to the end and returns its output text and ExitStatus. Pipe
 * ends are driven with write_all, read_some, read_to_end and close_stdin; a child is ended with
 * wait, try_wait and kill. Failures come back as OS texts such as "No such file or directory (os
 * error 2)". The tests change process-wide state (environment variables, descriptors, signal
 * masks) and restore it before asserting, and one test forks so that it can close the standard
 * streams.
 */
#include "platform/child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velna::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;



// "sh" after the script becomes $0, so arguments appended later are $1 onward and "$@" expands to
// exactly them.
ChildOptions shell(std::string script) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script), "sh"};
  return options;
}

TEST(ChildProcess, PassesArgumentsAndCapturesStandardOutput) {
  // The empty third argument must survive as its own word, which makes the output end in "||".
  // Exit code 3 must come back in status.code.
  auto options = shell("printf '%s|' \"$@\"; exit 3");
  options.args.insert(options.args.end(), {"one", "two words", ""});
  auto run = run_capturing_stdout(options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "one|two words||");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
}

TEST(ChildProcess, BareNameIsLookedUpInPath) {
  ChildOptions options;
  options.program = "echo";
  options.args = {"found"};
  auto run = run_capturing_stdout(options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "found\n");
  EXPECT_TRUE(run->status.success());
}

TEST(ChildProcess, RunsInTheWorkingDirectoryWithAddedVariables) {
  TempDir dir("velna-child");
  setenv("VELNA_CHILD_TEST_KEEP", "kept", 1);
  setenv("VELNA_CHILD_TEST_REPLACE", "parent", 1);
  // Added variables override same-named inherited ones and keep "=" and spaces intact. The
  // unsetenv calls come before the asserts, so a failing run cannot leak the variables into later
  // tests.
  auto options = shell("pwd; echo \"$VELNA_CHILD_TEST_KEEP $VELNA_CHILD_TEST_REPLACE $VELNA_NEW\"");
  options.working_dir = dir.path();
  options.env = {{"VELNA_CHILD_TEST_REPLACE", "child"}, {"VELNA_NEW", "a=b c"}};
  auto run = run_capturing_stdout(options);
  unsetenv("VELNA_CHILD_TEST_KEEP");
  unsetenv("VELNA_CHILD_TEST_REPLACE");
  ASSERT_TRUE(run) << run.error();
  // pwd prints the resolved path, so the expected folder is canonicalised as well, in case the
  // temporary folder sits behind a symlink.
  EXPECT_EQ(run->stdout_text, fs::canonical(dir.path()).string() + "\nkept child a=b c\n");
}

TEST(ChildProcess, StartFailuresAreOsErrorTexts) {
  TempDir dir("velna-child");
  const fs::path not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    std::optional<fs::path> working_dir;
    std::string error;
  };
  // The file was created with an ofstream, so it has no execute bit and exec fails with EACCES
  // (13) despite its "#!" line. A missing working folder, a missing output folder and a name not
  // found in PATH are all start failures, not exit statuses of the child.
  const Case cases[] = {
      {dir.path() / "missing", std::nullopt, "No such file or directory (os error 2)"},
      {"velna-no-such-program-anywhere", std::nullopt, "No such file or directory (os error 2)"},
      {not_executable, std::nullopt, "Permission denied (os error 13)"},
      {"/bin/sh", dir.path() / "no-such-folder", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    auto child = ChildProcess::start(options);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

TEST(ChildProcess, OutputFileIsCreatedOrEmptiedAndCanTakeBothStreams) {
  TempDir dir("velna-child");
  const fs::path log = dir.path() / "out.log";
  std::ofstream(log) << "old content that must go away";
  // Stdio::file empties an existing file rather than appending. same_as_stdout sends stderr into
  // the same file, after stdout in the order the script writes.
  auto options = shell("echo to-out; echo to-err >&2");
  options.stdout_to = Stdio::file(log);
  options.stderr_to = Stdio::same_as_stdout();
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read_file(log), "to-out\nto-err\n");

  auto bad = shell("true");
  bad.stdout_to = Stdio::file(dir.path() / "no-folder" / "out.log");
  auto failed = ChildProcess::start(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, StandardErrorToAnOpenDescriptorOrDiscarded) {
  TempDir dir("velna-child");
  const fs::path log = dir.path() / "err.log";
  auto file = open_for_writing(log);
  ASSERT_TRUE(file) << file.error();
  auto options = shell("echo visible; echo hidden-err >&2");
  options.stderr_to = Stdio::fd(file->get());
  auto run = run_capturing_stdout(options);
  ASSERT_TRUE(run) << run.error();
  // After the run only the parent's copy of the descriptor remains, and it is closed here; the log
  // is then read back by its path.
  file->reset();
  EXPECT_EQ(run->stdout_text, "visible\n");
  EXPECT_EQ(read_file(log), "hidden-err\n");

  auto quiet = shell("echo gone >&2; echo kept");
  quiet.stderr_to = Stdio::null();
  auto quiet_run = run_capturing_stdout(quiet);
  ASSERT_TRUE(quiet_run) << quiet_run.error();
  EXPECT_EQ(quiet_run->stdout_text, "kept\n");
}

// The program itself may run with standard streams closed; the files and pipes it opens then
// get descriptors 0-2. Run in a forked copy of the test so the runner keeps its own streams.
TEST(ChildProcess, StreamsAreRightWhenTheParentRunsWithClosedStandardStreams) {
  // For each set, the log takes the lowest closed descriptor. With {1, 2}, for example, the log
  // lands on 1 while the child must get it as 2. The forked copy exits with codes 10 to 15 to name
  // the step that failed. It uses _exit so it does not run the test runner's exit handlers.
  const std::vector<std::vector<int>> closed_sets = {{0, 1, 2}, {0}, {2}, {1, 2}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    TempDir dir("velna-child");
    const fs::path log = dir.path() / "engine-output.log";
    const pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      for (int fd : closed) close(fd);
      auto file = open_for_writing(log);  // takes the lowest closed descriptor
      if (!file) _exit(10);
      // If the log did not land on the expected descriptor, the case would not test what it claims
      // to.
      if (file->get() != closed.front()) _exit(11);
      auto options = shell("echo to-log >&2; read line; echo \"got $line\"");
      options.stdin_from = Stdio::pipe();
      options.stdout_to = Stdio::pipe();
      options.stderr_to = Stdio::fd(file->get());
      auto child = ChildProcess::start(options);
      if (!child) _exit(12);
      file->reset();
      if (!write_all(child->stdin_fd(), "input\n")) _exit(13);
      // Closing the pipe gives the script's "read" a complete line followed by end of input, so
      // the script finishes and stdout reaches end of file.
      child->close_stdin();
      auto out = read_to_end(child->stdout_fd());
      if (!out || *out != "got input\n") _exit(14);
      auto status = child->wait();
      _exit(status && status->success() ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(forked, &status, 0), forked);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed in the forked copy";
    EXPECT_EQ(read_file(log), "to-log\n");
  }
}

// read_some returns as soon as cat has echoed the first line, without waiting for end of file.
// After close_stdin, cat exits, leaving nothing more to read.
TEST(ChildProcess, PipesCarryLinesBothWays) {
  ChildOptions options;
  options.program = "/bin/cat";
  options.stdin_from = Stdio::pipe();
  options.stdout_to = Stdio::pipe();
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(write_all(child->stdin_fd(), "first line\n"));
  char buffer[64];
  auto got = read_some(child->stdout_fd(), buffer, sizeof buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(buffer, *got), "first line\n");
  child->close_stdin();
  auto rest = read_to_end(child->stdout_fd());
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, PipeEndsDoNotLeakIntoOtherChildren) {
  // cat ends when its input closes; a second child started meanwhile must not hold a copy of
  // the write end, or cat would wait for that child too.
  ChildOptions cat;
  cat.program = "/bin/cat";
  cat.stdin_from = Stdio::pipe();
  cat.stdout_to = Stdio::pipe();
  auto reader = ChildProcess::start(cat);
  ASSERT_TRUE(reader) << reader.error();
  ChildOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto other = ChildProcess::start(sleeper);
  ASSERT_TRUE(other) << other.error();

  reader->close_stdin();
  auto status = reader->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  // try_wait reporting no status shows the sleeper was unaffected by cat ending. kill followed by
  // wait then reaps it so no process outlives the test.
  auto other_state = other->try_wait();
  ASSERT_TRUE(other_state) << other_state.error();
  EXPECT_FALSE(other_state->has_value()) << "cat ended only because the other child ended";
  ASSERT_TRUE(other->kill());
  ASSERT_TRUE(other->wait());
}

// Whatever the parent holds without close-on-exec, and whatever another thread opens while
// children start, a child gets its three standard streams and nothing else.
TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
  // F_DUPFD creates a copy numbered 3 or above without close-on-exec, which a child would inherit
  // unless start closes it.
  const int inheritable = fcntl(STDERR_FILENO, F_DUPFD, 3);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  std::atomic<bool> stop{false};
  // This thread keeps opening descriptors without close-on-exec while children are started, so one
  // may exist at the moment of a fork. Twenty starts raise the chance of hitting that moment.
  std::thread opener([&] {
    while (!stop) {
      const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
      if (fd >= 0) close(fd);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // $$ is the shell's own pid, so the listing shows the shell's descriptors, not those ls opens
    // for itself.
    auto options = shell("ls /proc/$$/fd");
    auto run = run_capturing_stdout(options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "0\n1\n2\n") << "start " << i;
  }
  stop = true;
  opener.join();
  close(inheritable);
}

TEST(ChildProcess, TryWaitKillAndWait) {
  ChildOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  // A killed child reports the signal and no exit code. After reaping, try_wait returns the kept
  // status and kill succeeds without sending anything.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code.has_value());
  // Once reaped the status is kept and the pid is never signalled again.
  auto again = child->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->signal, SIGKILL);
  EXPECT_TRUE(child->kill());
}

TEST(ChildProcess, TryWaitSeesAnExitCode) {
  auto child = ChildProcess::start(shell("exit 7"));
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> ended;
  // Polls for up to 500 × 10 ms = 5 s before giving up.
  for (int i = 0; i < 500 && !ended; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled) << polled.error();
    ended = *polled;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 7);
}

TEST(ChildProcess, WritingToAGoneReaderFailsWithoutASignal) {
  auto child = ChildProcess::start([] {
    ChildOptions options;
    options.program = "/bin/true";
    options.stdin_from = Stdio::pipe();
    return options;
  }());
  ASSERT_TRUE(child) << child.error();
  // After wait, /bin/true has exited, so nothing holds the read end of its stdin pipe.
  ASSERT_TRUE(child->wait());
  // If SIGPIPE were delivered, this test program would end here.
  auto written = write_all(child->stdin_fd(), std::string(100000, 'x'));
  // write_all reports EPIPE as an error text, and SIGPIPE is neither delivered nor left pending.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalState) {
  // This thread blocks SIGUSR1 and the program ignores SIGPIPE; the child must get neither.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto run = run_capturing_stdout(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  // The mask and the handler are restored before any assert, so a failure cannot leave them
  // changed.
  std::signal(SIGPIPE, previous_pipe);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(run) << run.error();
  // Masks are hexadecimal with bit (n - 1) for signal n.
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  // grep prints the SigBlk line and then SigIgn, both inherited across exec, so they show what the
  // child started with.
  ASSERT_EQ(std::sscanf(run->stdout_text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << run->stdout_text;
  EXPECT_EQ(blocked, 0u);
  // Bit SIGPIPE - 1 is SIGPIPE's place in the ignored mask.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcess, DroppingNeitherKillsNorLeavesAZombie) {
  pid_t pid = -1;
  {
    ChildOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // Leaving the block destroyed the ChildProcess, but signal 0 still reaches the process.
  EXPECT_EQ(::kill(pid, 0), 0) << "the dropped child still runs";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The background reaper collects it: the pid disappears from the process table.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // A zombie still accepts signal 0, so ESRCH appears only once the process has been reaped. The
    // loop polls for up to 5 s.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velna::platform
