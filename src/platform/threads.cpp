/*
 * Keeps a per-thread program name beside the OS thread name, and runs a job on a new pthread with
 * a chosen stack size, blocking until the job finishes.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <string>

namespace velna::platform {
namespace {

// thread_local, so each thread sees only its own name, which stays empty until set.
thread_local std::string program_name;

void set_os_name(std::string_view name) {
  // Cut to kMaxThreadNameLength because Linux rejects longer thread names.
  const std::string cut(name.substr(0, kMaxThreadNameLength));
  pthread_setname_np(pthread_self(), cut.c_str());
}

struct ThreadJob {
  // Points at the caller's job and stays valid only because run_on_thread joins before returning.
  const std::function<void()>* job;
  std::string name;
};

void* run_job(void* data) {
  const auto* job = static_cast<ThreadJob*>(data);
  name_this_thread(job->name);
  (*job->job)();
  return nullptr;
}

}  // namespace

void name_this_thread(std::string_view name) {
  program_name = name;
  set_os_name(name);
}

void name_main_thread(std::string_view name) { program_name = name; }

std::string this_thread_name() { return program_name; }

std::expected<void, std::error_code> run_on_thread(std::size_t stack_bytes, std::string_view name,
                                                   const std::function<void()>& job) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  ThreadJob data{&job, std::string(name)};
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, run_job, &data);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  // The join keeps data and job alive for run_job, since both live in this frame.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace velna::platform
