// The framework's building blocks that need no window: the breakable mutex, the runtime,
// argument reading, URL patterns, versions and the path resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework/acl.h"
#include "framework/breakable_mutex.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/paths.h"
#include "framework/runtime.h"
#include "run_task.h"

namespace velna::framework {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// A holder that unwinds from an exception while its guard is alive breaks the mutex for good, and
// from then on lock and try_lock both report broken. While the mutex is only held, try_lock
// reports busy. A guard that leaves its scope normally, even after writing through it, leaves the
// mutex whole.
TEST(BreakableMutex, StaysBrokenAfterAHolderUnwindsAndTellsBusyFromBroken) {
  BreakableMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    // try_lock returns busy at once, even on the thread that holds the guard, so it does not wait.
    EXPECT_EQ(mutex.try_lock().error(), LockError::busy);
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_broken());

  try {
    auto guard = mutex.lock();
    // The guard is still alive when the throw starts unwinding, and that is what breaks the mutex.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_broken());
  EXPECT_EQ(mutex.lock().error(), LockError::broken);
  EXPECT_EQ(mutex.try_lock().error(), LockError::broken);
  // A broken mutex is released again by the failed lock: a second waiter is not stuck.
  EXPECT_EQ(mutex.lock().error(), LockError::broken);
}

// What counts is whether unwinding began after the guard was taken. Here the exception is already
// in flight when the destructor locks, so releasing that guard during the same unwinding leaves
// the mutex whole.
TEST(BreakableMutex, ExceptionThrownBeforeLockingDoesNotBreakIt) {
  BreakableMutex<int> mutex;
  try {
    struct Locker {
      BreakableMutex<int>& m;
      ~Locker() { (void)m.lock(); }  // locks and releases while unwinding started earlier
    } locker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  // The guard was taken during unwinding and released in the same unwinding: not broken.
  EXPECT_FALSE(mutex.is_broken());
}


// A blocking job's return value comes back as the value. A job that throws comes back as an error
// text that starts with "job " and ends with the exception's message in quotes. A thrown value
// that is not a standard exception, like the int 7, ends with just " failed".
TEST(Runtime, BlockingJobsReturnValuesOrTheJobFailureText) {
  auto value = run_task(runtime::blocking([] { return 42; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  auto failed = run_task(runtime::blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed.has_value());
  // Only the two ends are checked, so the text between them is free.
  EXPECT_TRUE(failed.error().starts_with("job ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(" failed with message \"boom\"")) << failed.error();

  auto silent = run_task(runtime::blocking([] { throw 7; }));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().ends_with(" failed")) << silent.error();
}

TEST(Runtime, BlockingPoolGrowsSoAWaitingJobNeverHoldsUpAnother) {
  // The first job waits until the second has run; with a fixed pool of one it would hang.
  std::mutex mutex;
  std::condition_variable changed;
  bool second_ran = false;
  auto first = [&] {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns false after 10 seconds, so a pool that never grows fails
    // this test instead of hanging it.
    return changed.wait_for(lock, 10s, [&] { return second_ran; });
  };
  auto second = [&] {
    std::lock_guard lock(mutex);
    second_ran = true;
    changed.notify_all();
    return true;
  };
  auto both = [](auto a, auto b) -> runtime::Task<bool> {
    // The first job is started from another thread, so it is already waiting in the pool while
    // this coroutine awaits the second.
    auto waiting = std::async(std::launch::async, [a]() mutable { return run_task(runtime::blocking(a)); });
    auto other = co_await runtime::blocking(b);
    // Both jobs must report true, and waiting.get() also waits for the other thread before the
    // task ends.
    co_return other.value_or(false) && waiting.get().value_or(false);
  };
  EXPECT_TRUE(run_task(both(first, second)));
}

// Sixteen threads each drive a task that sleeps 200 ms. Run one after another, the sleeps would
// take 16 × 200 ms = 3.2 s, past the 3-second bound, which still leaves room for starting the
// threads.
TEST(Runtime, SleepWaitsWithoutHoldingAWorker) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> sleepers;
  // More sleepers than worker threads: they all finish after about one sleep.
  for (int i = 0; i < 16; ++i) {
    sleepers.push_back(std::async(std::launch::async, [] {
      return run_task([]() -> runtime::Task<bool> {
        co_await runtime::sleep(200ms);
        co_return true;
      }());
    }));
  }
  for (auto& s : sleepers) EXPECT_TRUE(s.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Builds a request from only a command name and its arguments, with the other two members null;
// the argument readers below work without them.
InvokeRequest request_with(std::string command, Json args) {
  return InvokeRequest{std::move(command), std::move(args), nullptr, Resolver(nullptr)};
}

// Each argument failure reads "invalid args `key` for command `command`: " and then the
// missing-key text or a mismatch. The mismatch names the JSON type found and, for scalars, its
// value.
TEST(ArgumentReaders, GiveTheFrameworkTextsForMissingAndMistypedArguments) {
  auto missing = arg_string(request_with("open_external", Json::object()), "url");
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `open_external`: command open_external missing "
            "required key url");

  struct Case {
    Json value;
    std::string mismatch;
  };
  const Case cases[] = {
      {5, "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
      {true, "invalid type: boolean `true`, expected a string"},
      {Json::array(), "invalid type: sequence, expected a string"},
      {Json::object(), "invalid type: map, expected a string"},
      {1.5, "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto result = arg_string(request_with("open_external", {{"url", c.value}}), "url");
    EXPECT_EQ(result.error(), "invalid args `url` for command `open_external`: " + c.mismatch);
  }

  // Inside a list, the element that is not a string is the one named. A plain string where a list
  // belongs is named as a string that was expected to be a sequence.
  auto list = arg_string_list(request_with("download_voice", {{"urls", {"a", 1}}}), "urls");
  EXPECT_EQ(list.error(),
            "invalid args `urls` for command `download_voice`: invalid type: integer `1`, "
            "expected a string");
  auto not_list = arg_string_list(request_with("download_voice", {{"urls", "a"}}), "urls");
  EXPECT_EQ(not_list.error(),
            "invalid args `urls` for command `download_voice`: invalid type: string \"a\", "
            "expected a sequence");
  auto good = arg_string_list(request_with("download_voice", {{"urls", {"a", "b"}}}), "urls");
  EXPECT_EQ(*good, (std::vector<std::string>{"a", "b"}));

  // Any value passes as msg, null included.
  EXPECT_EQ(*arg_value(request_with("engine_cmd", {{"msg", nullptr}}), "msg"), Json(nullptr));
}

// Eight threads each resolve their own copy, yet the callback runs once, so copies share one
// settled state, and the later reject changes nothing.
TEST(Resolver, SettlesOnceFromAnyThread) {
  std::atomic<int> calls{0};
  Resolver resolver([&](CommandResult) { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([resolver]() mutable { resolver.resolve(1); });
  for (auto& t : threads) t.join();
  resolver.reject("late");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(resolver.settled());
}

// origin() lowercases the host, drops user info, and drops the port only when it is the scheme's
// default (443 for https, 80 for http), so 443 under http stays. Escaped letters and dots are
// decoded into the host. Escaped reserved characters, other punctuation, non-ASCII hosts, zone ids
// and bad IPv6 literals make parse fail.
TEST(Url, OriginTextIsUniqueAndOddHostsAreRefused) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;  // nothing: the address is refused
  };
  const Case cases[] = {
      {"https://velna.app/start", "https://velna.app"},
      {"https://VELNA.App:8443/x", "https://velna.app:8443"},
      {"https://velna.app:443/", "https://velna.app"},  // the default port is no port
      {"http://velna.app:80/", "http://velna.app"},
      {"http://velna.app:443/", "http://velna.app:443"},
      {"https://user:pw@velna.app/", "https://velna.app"},
      {"https://a_b.example/", "https://a_b.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      // IPv6 hosts keep their brackets, so the port stays apart from the address.
      {"http://[::1]:80/", "http://[::1]"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"http://[::1:80]/", "http://[::1:80]"},
      {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:1.2.3.4]"},
      {"http://[::1%25eth0]/", std::nullopt},  // a zone id
      {"http://[1.2.3.4]/", std::nullopt},
      {"http://[zz::1]/", std::nullopt},
      // An escaped ":" would read as a port; other escapes of reserved characters likewise
      // stand for no plain host. Escaped letters and dots are those letters, as in a browser.
      {"https://a%3A1/", std::nullopt},
      {"https://a:1/", "https://a:1"},
      {"https://a%2F1/", std::nullopt},
      {"https://a%40b/", std::nullopt},
      {"https://velna.app%2Eevil.example/", "https://velna.app.evil.example"},
      {"https://%76elna.app/", "https://velna.app"},
      {"https://a%00b/", std::nullopt},
      {"https://a!b/", std::nullopt},
      {"https://a$b/", std::nullopt},
      {"https://a~b/", std::nullopt},
      {"https://v\xc3\xa9lna.app/", std::nullopt},
      {"https://xn--vlna-9oa.app/", "https://xn--vlna-9oa.app"},
      {"mailto:team@velna.app", "mailto://"},  // no authority: no host
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.address);
    ASSERT_EQ(url.has_value(), c.origin.has_value()) << c.address;
    if (url) {
      EXPECT_EQ(url->origin(), *c.origin) << c.address;
    }
  }
  // What the page's pattern is compared with: the port stays outside the IPv6 brackets.
  EXPECT_EQ(Url::parse("http://[::1]:8080/")->host_and_port(), "[::1]:8080");
  // host holds the IPv6 address without brackets, and host_and_port adds them back so the port
  // stays apart.
  EXPECT_EQ(Url::parse("http://[::1]:8080/")->host, "::1");
}

TEST(UrlPatterns, MatchSchemeHostAndPortExactlyAndThePathByWildcard) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://velna.app/*", "https://velna.app/start", true},
      {"https://velna.app/*", "https://velna.app/", true},
      {"https://velna.app/*", "https://velna.app", true},
      {"https://velna.app/*", "https://velna.app/a/b?x=1#y", true},
      {"https://velna.app/*", "http://velna.app/start", false},
      {"https://velna.app/*", "https://www.velna.app/start", false},
      {"https://velna.app/*", "https://evil.velna.app/start", false},
      {"https://velna.app/*", "https://velna.app.evil.com/start", false},
      {"https://velna.app/*", "https://velna.app:8443/start", false},
      {"https://localhost:8443/*", "https://localhost:8443/start", true},
      {"https://localhost:8443/*", "https://localhost/start", false},
      {"https://velna.app/*", "https://VELNA.APP:443/start", true},
      {"https://velna.app/*", "https://velna.app%2Fx/start", false},
      {"http://[::1]:8080/*", "http://[::1]:8080/start", true},
      {"http://[::1]:8080/*", "http://[::1:8080]/start", false},
      {"https://velna.app/*", "about:blank", false},
      {"https://velna.app/*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_match(c.pattern, c.url), c.matches) << c.pattern << " " << c.url;
  }
}

// A star matches any run, empty or holding slashes, and the pattern must cover the whole text, so
// "*a*b" fails once a "c" follows the last "b".
TEST(Wildcards, StarMatchesAnyRunIncludingSlashes) {
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
  EXPECT_TRUE(wildcard_match("https://*", "https://a/b/c"));
  EXPECT_TRUE(wildcard_match("mailto:*", "mailto:"));
  EXPECT_FALSE(wildcard_match("https://*", "http://a"));
  EXPECT_TRUE(wildcard_match("*a*b", "xxaxxb"));
  EXPECT_FALSE(wildcard_match("*a*b", "xxaxxbc"));
}

// A version needs exactly three numeric parts without leading zeros, and a "-" must be followed by
// a pre-release.
TEST(SemVer, ParsesStrictVersions) {
  auto v = SemVer::parse("0.1.6");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_EQ(v->to_string(), "0.1.6");
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.x", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// Pre-release and build identifiers are dot-separated, non-empty and made of ASCII letters, digits
// and dashes. Only a purely numeric pre-release identifier may not start with a zero, build
// identifiers keep leading zeros, and at most one "+" is allowed.
TEST(SemVer, ChecksPreReleaseAndBuildIdentifiers) {
  struct Case {
    std::string text;
    bool valid;
    std::string pre_release = {};
    std::string build = {};
  };
  const Case cases[] = {
      {"1.0.0-alpha", true, "alpha"},
      {"1.0.0-alpha.1", true, "alpha.1"},
      {"1.0.0-0.3.7", true, "0.3.7"},
      {"1.0.0-x.7.z.92", true, "x.7.z.92"},
      {"1.0.0-x-y-z.--", true, "x-y-z.--"},
      {"1.0.0-0", true, "0"},
      {"1.0.0-0a", true, "0a"},        // not numeric: a leading zero is allowed
      {"1.0.0--1", true, "-1"},
      {"1.0.0+001", true, "", "001"},  // build identifiers may have leading zeros
      {"1.0.0-rc.1+build.1-x.0", true, "rc.1", "build.1-x.0"},
      {"1.0.0-a..b", false},
      {"1.0.0-.a", false},
      {"1.0.0-a.", false},
      {"1.0.0-01", false},
      {"1.0.0-a.00", false},
      {"1.0.0-\xc3\xa9", false},
      {"1.0.0-a b", false},
      {"1.0.0-a_b", false},
      {std::string("1.0.0-a\0b", 9), false},
      {"1.0.0+", false},
      {"1.0.0+a+b", false},
      {"1.0.0+a..b", false},
      {"1.0.0+a.", false},
      {"1.0.0+\xc3\xa9", false},
      {"1.0.0-+a", false},
      {"1.0.0-a+", false},
      {"1.2.-3", false},
      {"+1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.18446744073709551616", false},  // past 64 bits
  };
  for (const auto& c : cases) {
    const auto version = SemVer::parse(c.text);
    ASSERT_EQ(version.has_value(), c.valid) << c.text;
    if (!version) continue;
    EXPECT_EQ(version->pre_release, c.pre_release) << c.text;
    EXPECT_EQ(version->build, c.build) << c.text;
    // For every accepted case, to_string gives back the exact input, pre-release and build
    // included.
    EXPECT_EQ(version->to_string(), c.text);
  }
}

// Sets one environment variable for a scope, or removes it for a null value, and puts back the
// earlier value or its absence when destroyed. name_ keeps only the pointer, so the name must
// outlive the object, as the string literals here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An absolute XDG_DATA_HOME is the root for data, local data and logs, with logs one folder
// deeper. A relative one is ignored in favour of HOME plus .local/share, and with neither set each
// lookup fails. Each block's ScopedEnv objects restore the variables when it ends, so the blocks
// stay independent.
TEST(PathResolver, FollowsXdgDataHomeThenHomeElseUnknownPath) {
  PathResolver paths("app.velna.desktop");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(*paths.app_data_dir(), "/tmp/xdg/app.velna.desktop");
    EXPECT_EQ(*paths.app_local_data_dir(), "/tmp/xdg/app.velna.desktop");
    EXPECT_EQ(*paths.app_log_dir(), "/tmp/xdg/app.velna.desktop/logs");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*paths.app_data_dir(), "/home/u/.local/share/app.velna.desktop");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(paths.app_data_dir().error(), "unknown path");
    EXPECT_EQ(paths.app_log_dir().error(), "unknown path");
  }
}

}  // namespace
}  // namespace velna::framework
