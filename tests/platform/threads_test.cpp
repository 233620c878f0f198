// Thread names: the program's own name for a thread and the OS name, which for the main thread
// is the process name and must stay the program's.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace velna::platform {
namespace {

std::string os_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadNames, TheMainThreadIsMainToTheProgramOnly) {
  const std::string process_name = os_name();
  name_main_thread("main");
  EXPECT_EQ(this_thread_name(), "main");
  EXPECT_EQ(os_name(), process_name);
}

TEST(ThreadNames, OtherThreadsGetBothNamesTheOsOneCut) {
  const struct {
    std::string given;
    std::string os;
  } cases[] = {
      {"runtime-worker", "runtime-worker"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
  };
  for (const auto& c : cases) {
    std::string program, os;
    std::thread([&] {
      EXPECT_EQ(this_thread_name(), "") << "a new thread starts without a program name";
      name_this_thread(c.given);
      program = this_thread_name();
      os = os_name();
    }).join();
    EXPECT_EQ(program, c.given);
    EXPECT_EQ(os, c.os);
  }
}

TEST(RunOnThread, RunsTheJobNamedWithTheStackAskedForAndWaits) {
  std::string name;
  std::size_t stack = 0;
  auto ran = run_on_thread(8 * 1024 * 1024, "config", [&] {
    name = this_thread_name();
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(name, "config");
  EXPECT_GE(stack, 8u * 1024 * 1024);

  // A stack size the OS refuses is the OS error; the job does not run.
  bool ran_anyway = false;
  auto refused = run_on_thread(1, "tiny", [&] { ran_anyway = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::invalid_argument);
  EXPECT_FALSE(ran_anyway);
}

}  // namespace
}  // namespace velna::platform
