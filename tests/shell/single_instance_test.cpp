// One client per data folder, as a desktop user meets it: a second start while the client runs
// hands over to it and ends with 0 (the running one comes to the front where a session bus
// exists), clients of other folders run side by side, a restart by the process plugin comes
// back as the one client and leaves nothing behind however often it happens, and a stopped
// client holds a second start up for a few seconds at most. Each case runs with a session bus
// of the test's own and without any. Under a window manager that prevents focus stealing, a
// second start with a launcher's startup id brings the covered window forward, and so does a
// restart, with a startup id the client announces for it. A restart asked for while the print
// dialog is open waits for the user to close it, with a window manager and without.
//
// A restart starts the program file at the client's path: one deleted while the client runs
// leaves the client as it was and the page gets the error; a newer one there, or the file
// moved elsewhere, comes back. The restarted client waits for the one it replaces to end,
// however long it takes to (it is held at its exit here), with pidfds or without them.
//
// A restart is a new process whose parent ends: this program adopts such orphans (it is their
// subreaper), so it can wait for the restarted client and see the children it left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "framework/single_instance.h"
#include "no_pidfd.h"
#include "platform/cat.h"
#include "private_display.h"
#include "stand_in_site.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11_windows.h"

extern char** environ;

namespace velna::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;


// A session bus of the test's own (dbus-daemon), named by DBUS_SESSION_BUS_ADDRESS while it
// lives.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string address = "--address=unix:path=" + (folder_ / "bus").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>(address.c_str()), nullptr};
    // Its own log, and those of the services it starts, stay out of the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && wait_until([&] { return fs::exists(folder_ / "bus"); }, 10s)) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "bus").string()).c_str(), 1);
    }
  }
  ~PrivateBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

 private:
  TempDir folder_{"velna-bus"};
  pid_t pid_ = -1;
};

// Per-user folders of one profile, made the environment of the clients started next.
struct Profile {
  TempDir root{"velna-instance"};
  void use() const {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("HOME", root.path().c_str(), 1);
  }
  fs::path data_folder() const { return root / "data" / "app.velna.desktop"; }
  fs::path lock_file() const { return data_folder() / "instance.lock"; }
  // The stand-in engine as the installed pack, with its script.
  fs::path install_engine(const Json& script) const {
    const fs::path folder = data_folder() / "engines" / "cuda-1.0.0";
    fs::create_directories(folder);
    fs::copy_file(VELNA_STAND_IN_ENGINE, folder / "velna-engine.exe",
                  fs::copy_options::overwrite_existing);
    write_file(folder / "standin.json", script.dump());
    write_file(data_folder() / "engines" / "current.json",
               Json{{"dir", "cuda-1.0.0"}, {"variant", "cuda"}, {"version", "1.0.0"}}.dump());
    return folder;
  }
};

const bool kAdoptsOrphans = adopt_orphans();

// The clients on the data folder of this lock file: the processes holding it, each taken in
// charge once it is the only one.
std::optional<pid_t> only_holder(const fs::path& lock_file) {
  const auto holders = processes_holding(lock_file);
  if (holders.size() != 1) return std::nullopt;
  return holders.front();
}


// The client a restart started, once its page reported (the site's report number report),
// the client that asked for the restart ended with 0, and the new one holds the folder alone;
// else what is wrong, with what the former client said.
std::expected<pid_t, std::string> came_back(StandInSite& site, ClientProcess& former,
                                            const Profile& profile, const fs::path& log,
                                            std::size_t report = 2) {
  if (!site.wait_report(report, kClientStart)) {
    return std::unexpected(cat("the restarted client never loaded its page: ", read_file(log),
                               "\n", describe_processes(getpid())));
  }
  std::optional<int> ended;
  if (!wait_until([&] { return (ended = former.exit_status()).has_value(); }, 10s)) {
    return std::unexpected("the client that asked for the restart did not end");
  }
  if (ended != 0) return std::unexpected(cat("the former client ended with ", *ended));
  const auto holder = only_holder(profile.lock_file());
  if (!holder) return std::unexpected("the restarted client does not hold the folder alone");
  return *holder;
}

// The id of the launch the client announced for a restart ("new:" with its name); empty when
// there was none.
std::string announced_launch(const X11StartupMessages& startup) {
  std::string id;
  for (const std::string& message : startup.messages()) {
    if (message.starts_with("new:") && startup_message_value(message, "NAME") == "Velna") {
      id = startup_message_value(message, "ID");
    }
  }
  return id;
}

// The launch ended ("remove:"), by the new window or by the client whose start failed; else the
// messages seen.
::testing::AssertionResult launch_ended(const X11StartupMessages& startup, const std::string& id) {
  const bool ended = wait_until([&] {
    const auto messages = startup.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
      return message.starts_with("remove:") && startup_message_value(message, "ID") == id;
    });
  }, 10s);
  if (ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the launch " << id << " did not end; messages: "
                                       << ::testing::PrintToString(startup.messages());
}

// Clients on a display of the test's own, with the stand-in site, and nothing of the machine's
// session: no bus unless a test starts its own.
template <class Param>
class OnOwnDisplay : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Without a bus of the test's own, none at all: not the machine's session's either.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    site.start();
  }

  void TearDown() override {
    // What the restarted clients' former images left to this test: reaped, never waited for.
    reap_ended_children();
  }

  int windows() const { return x11_count_windows(display.name(), "Velna"); }
  // The first client's window came up; else why not, as far as the display and its log say.
  ::testing::AssertionResult first_window_shown(const fs::path& log) const {
    if (wait_until([&] { return windows() == 1; }, kClientStart)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the first window never showed on " << display.name()
                                         << " (" << display.state() << "): " << read_file(log)
                                         << "\n" << describe_processes(getpid());
  }

  PrivateDisplay display;
  StandInSite site;
  TempDir logs{"velna-instance-logs"};
};

class SingleInstanceTest : public OnOwnDisplay<bool> {
 protected:
  void SetUp() override {
    OnOwnDisplay::SetUp();
    if (GetParam()) {
      bus.emplace();
      ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
    }
  }

  bool with_bus() const { return GetParam(); }

  std::optional<PrivateBus> bus;
};

TEST_P(SingleInstanceTest, ASecondStartHandsOverToTheRunningClient) {
  site.page("/start", "<!doctype html><title>studio</title><p>studio");
  Profile profile;
  profile.use();
  ClientProcess first(logs / "first.txt");
  ASSERT_TRUE(first_window_shown(logs / "first.txt"));
  EXPECT_EQ(x11_window_class(display.name(), "Velna"),
            (std::pair<std::string, std::string>{"app.velna.desktop", "app.velna.desktop"}));

  // Another program is in front when the user starts the client again (once the client's own
  // start-up has settled, so nothing of it brings the window back by itself).
  ASSERT_TRUE(wait_until([&] { return !site.requests().empty(); }, kClientStart));
  std::this_thread::sleep_for(1s);
  X11FocusThief thief(display.name());
  ASSERT_TRUE(thief.ok());
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(x11_window_is_in_front(display.name(), "Velna"));

  ClientProcess second(logs / "second.txt");
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 10s))
      << "the second client did not end";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(logs / "second.txt"), "Velna is already running\n");
  if (with_bus()) {
    EXPECT_TRUE(wait_until([&] { return x11_window_is_in_front(display.name(), "Velna"); }, 10s))
        << "the running client was not presented";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(first.exit_status()) << "the first client ended";
  EXPECT_EQ(windows(), 1);

  // A client of other folders is a client of its own.
  Profile other;
  other.use();
  ClientProcess third(logs / "third.txt");
  EXPECT_TRUE(wait_until([&] { return windows() == 2; }, kClientStart))
      << "a client of other folders did not show its window";
  EXPECT_FALSE(third.exit_status());
  EXPECT_FALSE(first.exit_status());
}

// The restarted program is a new process that takes the folder over from the one that asked
// for the restart and stays the one client: it neither hands over to its predecessor nor ends.
TEST_P(SingleInstanceTest, ARestartComesBackAsTheOneClient) {
  serve_one_restart(site);
  Profile profile;
  profile.use();
  ClientProcess client(logs / "client.txt");
  ASSERT_TRUE(site.wait_report(1, kClientStart))
      << "the page never asked for the restart: " << read_file(logs / "client.txt")
      << "\n" << describe_processes(getpid());
  const auto back = site.wait_report(2, kClientStart);
  ASSERT_TRUE(back) << "the restarted client never loaded its page: "
                    << read_file(logs / "client.txt")
                    << "\n" << describe_processes(getpid());
  EXPECT_EQ((*back)["back"], true);
  std::optional<int> ended;
  EXPECT_TRUE(wait_until([&] { return (ended = client.exit_status()).has_value(); }, 10s))
      << "the program that asked for the restart did not end";
  EXPECT_EQ(ended, 0);
  const auto holder = only_holder(profile.lock_file());
  ASSERT_TRUE(holder) << "the restarted client does not hold the folder alone";
  ClientProcess restarted(ClientProcess::Adopted{*holder});
  EXPECT_NE(*holder, client.pid());
  EXPECT_EQ(process_name(*holder), "velna");
  EXPECT_TRUE(wait_until([&] { return windows() == 1; }, kClientStart));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(restarted.exit_status()) << "the restarted client ended";
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(read_file(logs / "client.txt").find("already running"), std::string::npos);
  EXPECT_EQ(read_file(logs / "client.txt").find("cannot lock"), std::string::npos);

  // It still guards its folder.
  ClientProcess second(logs / "second.txt");
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 10s));
  EXPECT_EQ(code, 0);
}

// The page asks for a restart twice, without waiting for the answers, and prints at once.
// Which of the two the client hears first is WebKit's affair: restarts that come first restart
// the client at once, and the new client's page does the same; restarts that come while the
// print dialog is open (WebKit shows it in a loop of its own) wait for it. While the user has
// the dialog open the client stays the only one: no second process comes to the folder and the
// page is not loaded again. Once the user closes the dialog with Escape, the client restarts,
// once, and comes back as the one client; then while_back runs.
void restart_during_print_dialog(const std::string& display, StandInSite& site,
                                 const Profile& profile, const fs::path& logs,
                                 const std::function<void()>& while_back = {}) {
  site.page("/start", R"(<!doctype html><title>studio</title><script>
    window.__VELNA__.invoke("process.restart", {});
    window.__VELNA__.invoke("process.restart", {});
    print();
  </script>)");
  profile.use();
  ClientProcess client(logs / "client.txt");
  ASSERT_TRUE(wait_until([&] { return x11_count_windows(display, "Print") == 1; },
                         2 * kClientStart))
      << "no print dialog; windows: " << ::testing::PrintToString(x11_window_titles(display))
      << "\n" << read_file(logs / "client.txt") << "\n" << describe_processes(getpid());
  site.page("/start", R"(<!doctype html><title>studio</title><script>
    fetch("/report", { method: "POST", body: JSON.stringify({ back: true }) });
  </script>)");
  const auto loads = std::ranges::count(site.requests(), "/start");
  const auto printing = only_holder(profile.lock_file());
  ASSERT_TRUE(printing) << describe_processes(getpid());
  std::optional<ClientProcess> adopted;
  ClientProcess& printer =
      *printing == client.pid() ? client : adopted.emplace(ClientProcess::Adopted{*printing});

  // The user takes a while over the dialog.
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(processes_holding(profile.lock_file()), std::vector<pid_t>{*printing})
        << "a second process came to the folder while the dialog was open: "
        << describe_processes(getpid());
    ASSERT_EQ(std::ranges::count(site.requests(), "/start"), loads)
        << "the page was loaded again while the dialog was open";
    ASSERT_EQ(x11_count_windows(display, "Velna"), 1);
    std::this_thread::sleep_for(100ms);
  }

  // Escape again should a busy client have missed the key.
  auto next_press = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    if (x11_count_windows(display, "Print") == 0) return true;
    if (std::chrono::steady_clock::now() >= next_press) {
      x11_press_key(display, "Print", "Escape");
      next_press = std::chrono::steady_clock::now() + 2s;
    }
    return false;
  }, kClientStart)) << "the print dialog did not close";
  const auto holder = came_back(site, printer, profile, logs / "client.txt", 1);
  ASSERT_TRUE(holder) << holder.error();
  ClientProcess restarted(ClientProcess::Adopted{*holder});
  EXPECT_TRUE(wait_until([&] { return x11_count_windows(display, "Velna") == 1; }, kClientStart));
  // Asked for twice, restarted once: the one new client loads the page once and stays.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(std::ranges::count(site.requests(), "/start"), loads + 1);
  EXPECT_EQ(only_holder(profile.lock_file()), *holder);
  EXPECT_FALSE(restarted.exit_status());
  EXPECT_EQ(site.reports().size(), 1u);
  // Nothing went amiss in GTK on the way, Escape in the print dialog included.
  EXPECT_EQ(read_file(logs / "client.txt").find("CRITICAL"), std::string::npos)
      << read_file(logs / "client.txt");
  if (while_back) while_back();
}

TEST_P(SingleInstanceTest, ARestartAskedForDuringThePrintDialogWaitsForIt) {
  Profile profile;
  restart_during_print_dialog(display.name(), site, profile, logs.path());
}

// Restarts in a row, each while an engine call is in flight (the engine still answering it
// after its client has gone): afterwards one client named "velna" holds the folder, with as
// many descriptors as after its first start, no child of its own left unreaped, its engine
// with the standard streams alone, and no engine of an earlier run holding the lock.
TEST_P(SingleInstanceTest, RestartsInARowLeaveNothingBehind) {
  constexpr int kRestarts = 4;
  Profile profile;
  profile.use();
  const fs::path engine = profile.install_engine(
      Json{{"responses", {{{"echo", true}}, {{"sleep_ms", 4000}, {"echo", true}}}}});
  // Each run starts its engine, answers one call, leaves a slow one running and restarts.
  site.page("/start", R"(<!doctype html><title>studio</title><script>(async () => {
    const b = window.__VELNA__;
    const first = await b.invoke("engine_cmd", { msg: { cmd: "inputs" } })
      .then(() => true, () => false);
    b.invoke("engine_cmd", { msg: { cmd: "outputs" } }).catch(() => {});
    await fetch("/report", { method: "POST", body: JSON.stringify({ restarting: first }) });
    b.invoke("process.restart", {});
  })();</script>)");
  struct Seen {
    int descriptors = -1;
    pid_t client = -1;
  };
  std::mutex mutex;
  std::vector<Seen> seen;  // per report, taken while the page waits for the answer
  int reports = 0;
  site.on_report([&](const Json&) {
    Seen now;
    if (auto holder = only_holder(profile.lock_file())) {
      now.client = *holder;
      now.descriptors = descriptor_count(*holder);
    }
    std::lock_guard lock(mutex);
    seen.push_back(now);
    if (++reports == kRestarts) {
      site.page("/start", R"(<!doctype html><title>studio</title><script>(async () => {
        const ok = await window.__VELNA__.invoke("engine_cmd", { msg: { cmd: "inputs" } })
          .then(() => true, () => false);
        await fetch("/report", { method: "POST", body: JSON.stringify({ back: ok }) });
      })();</script>)");
    }
  });
  ClientProcess client(logs / "client.txt");
  const auto last = site.wait_report(kRestarts + 1, 240s);
  ASSERT_TRUE(last) << "the restarts did not come back; reports: " << site.reports().size()
                    << "; the client said: " << read_file(logs / "client.txt");
  for (const Json& report : site.reports()) {
    EXPECT_TRUE(report.value("restarting", report.value("back", false))) << report.dump();
  }
  // The last report's look at the client is taken before the page gets its answer.
  std::vector<Seen> runs;
  wait_until([&] {
    std::lock_guard lock(mutex);
    runs = seen;
    return runs.size() == static_cast<std::size_t>(kRestarts + 1);
  }, 10s);
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRestarts + 1));
  const pid_t final_client = runs.back().client;
  ASSERT_GT(final_client, 0);
  ClientProcess restarted(ClientProcess::Adopted{final_client});
  EXPECT_EQ(runs.front().client, client.pid());

  EXPECT_EQ(process_name(final_client), "velna");
  EXPECT_EQ(child_clients(), std::vector<pid_t>{final_client});
  // A run that is further along at its report may hold a few more; a restart adds none.
  EXPECT_GT(runs.back().descriptors, 0);
  EXPECT_LE(runs.back().descriptors, runs.front().descriptors + 6)
      << "after one start: " << runs.front().descriptors
      << ", after the restarts: " << runs.back().descriptors;
  EXPECT_TRUE(wait_until([&] { return zombie_children(final_client).empty(); }, 5s))
      << zombie_children(final_client).size() << " unreaped children";
  // The engines of the earlier runs still answer their slow call: none of them holds the lock.
  EXPECT_EQ(processes_holding(profile.lock_file()), std::vector<pid_t>{final_client});
  std::vector<pid_t> engines;
  std::istringstream starts(read_file(engine / "starts.log"));
  for (std::string line; std::getline(starts, line);) engines.push_back(std::stoi(line));
  ASSERT_EQ(engines.size(), static_cast<std::size_t>(kRestarts + 1));
  EXPECT_EQ(descriptor_count(engines.back()), 3) << "the engine got more than its streams";
  EXPECT_EQ(read_file(logs / "client.txt").find("already running"), std::string::npos);
  EXPECT_EQ(read_file(logs / "client.txt").find("cannot lock"), std::string::npos);
}

// The build's client, of which a test installs copies of its own.
const fs::path kBuiltClient = fs::path(VELNA_BUILD_DIR) / "velna";

struct ProgramFileCase {
  const char* name;
  // What becomes of the client's program file while it runs; gives the path of the program
  // the restart is to start, none when there is none to start.
  fs::path (*change)(const fs::path& program);
  const char* error;  // the restart's answer when it cannot start the program
};

void PrintTo(const ProgramFileCase& file_case, std::ostream* out) { *out << file_case.name; }

const ProgramFileCase kProgramFileCases[] = {
    // Uninstalled while it runs.
    {"Deleted",
     [](const fs::path& program) {
       fs::remove(program);
       return fs::path();
     },
     "No such file or directory (os error 2)"},
    // An update: the newer program at the client's path is the one to start.
    {"ReplacedByANewerOne",
     [](const fs::path& program) {
       fs::remove(program);
       fs::copy_file(kBuiltClient, program);
       return program;
     },
     ""},
    // Within its file system the running program's file goes along, and is found there.
    {"MovedToAnotherFolder",
     [](const fs::path& program) {
       const fs::path moved = program.parent_path() / "moved" / "velna";
       fs::create_directories(moved.parent_path());
       fs::rename(program, moved);
       return moved;
     },
     ""},
};

class ProgramFileTest : public OnOwnDisplay<ProgramFileCase> {};

// The client runs from an installed copy of the program, which changes before the page asks for
// a restart. Where there is no program to start, the page gets the error and the client runs on
// as it was: its window, its page (which goes on to call the engine and the app), its engine
// and the folder's lock, and the launch it announced is withdrawn; else the program now at
// the path comes back as the one client.
TEST_P(ProgramFileTest, ARestartStartsTheProgramAtItsPathOrLeavesTheClientAsItWas) {
  const ProgramFileCase& file_case = GetParam();
  X11StartupMessages startup(display.name());
  ASSERT_TRUE(startup.ok());
  Profile profile;
  profile.use();
  const fs::path engine = profile.install_engine(Json::object());
  TempDir installed{"velna-installed"};
  const fs::path program = installed / "velna";
  fs::copy_file(kBuiltClient, program);
  site.page("/start", R"(<!doctype html><title>studio</title><script>(async () => {
    const b = window.__VELNA__;
    const settle = (promise) => promise.then((value) => ({ ok: true, value: value ?? null }),
                                             (error) => ({ ok: false, error: String(error) }));
    const engine = async () =>
      (await settle(b.invoke("engine_cmd", { msg: { cmd: "inputs" } }))).ok;
    await fetch("/report", { method: "POST", body: JSON.stringify({ engine: await engine() }) });
    const restart = await settle(b.invoke("process.restart", {}));
    const name = await settle(b.invoke("app.name", {}));
    await fetch("/report", { method: "POST",
                             body: JSON.stringify({ restart, engine: await engine(), name }) });
  })();</script>)");
  std::mutex mutex;
  fs::path restarted_from;
  // Before the page hears its first report answered, and so before it asks for the restart.
  site.on_report([&](const Json& report) {
    if (!report.contains("engine") || report.contains("restart")) return;
    std::lock_guard lock(mutex);
    restarted_from = file_case.change(program);
    site.page("/start", R"(<!doctype html><title>studio</title><script>
      fetch("/report", { method: "POST", body: JSON.stringify({ back: true }) });
    </script>)");
  });

  ClientProcess client(logs / "client.txt", program);
  const auto second = site.wait_report(2, kClientStart);
  ASSERT_TRUE(second) << "no report after the restart: " << read_file(logs / "client.txt") << "\n"
                      << describe_processes(getpid());
  EXPECT_EQ(site.reports().front()["engine"], true);
  std::lock_guard lock(mutex);
  if (restarted_from.empty()) {
    EXPECT_EQ((*second)["restart"], (Json{{"ok", false}, {"error", file_case.error}}));
    EXPECT_EQ((*second)["name"], (Json{{"ok", true}, {"value", "Velna"}}));
    EXPECT_EQ((*second)["engine"], true);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(client.exit_status()) << "the client ended: " << read_file(logs / "client.txt");
    EXPECT_EQ(windows(), 1);
    EXPECT_EQ(child_clients(), std::vector<pid_t>{client.pid()});
    EXPECT_EQ(processes_holding(profile.lock_file()), std::vector<pid_t>{client.pid()});
    // The engine it had before: started once.
    EXPECT_EQ(std::ranges::count(read_file(engine / "starts.log"), '\n'), 1);
    EXPECT_NE(read_file(logs / "client.txt").find(cat("restart failed: ", file_case.error, "\n")),
              std::string::npos)
        << read_file(logs / "client.txt");
    // The launch announced for it is withdrawn at once.
    const std::string id = announced_launch(startup);
    ASSERT_FALSE(id.empty()) << ::testing::PrintToString(startup.messages());
    EXPECT_TRUE(launch_ended(startup, id));
    return;
  }
  EXPECT_EQ((*second)["back"], true) << second->dump();
  const auto holder = came_back(site, client, profile, logs / "client.txt");
  ASSERT_TRUE(holder) << holder.error();
  ClientProcess restarted(ClientProcess::Adopted{*holder});
  EXPECT_EQ(process_name(*holder), "velna");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*holder) / "exe", ec),
            restarted_from);
  EXPECT_TRUE(wait_until([&] { return windows() == 1; }, kClientStart));
  EXPECT_TRUE(launch_ended(startup, announced_launch(startup)));
}

INSTANTIATE_TEST_SUITE_P(ProgramFiles, ProgramFileTest, ::testing::ValuesIn(kProgramFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds a process at its end, as a slow exit would: ptrace stops it as it exits, before it
// lets go of anything (its files, so the folder's lock, and the processes it started, which
// stay its children), until released. Signals on their way to it meanwhile are passed on.
// While it is held nothing else in this test may wait for the process: a wait would take the
// tracer's stops.
class HeldAtExit {
 public:
  explicit HeldAtExit(pid_t pid) : pid_(pid), tracer_([this] { trace(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::attaching; });
  }
  ~HeldAtExit() {
    bool running;
    {
      std::lock_guard lock(mutex_);
      running = state_ == State::running;
    }
    // Never came to its end: it goes now, seen off by the tracer.
    if (running) kill(pid_, SIGKILL);
    release();
  }
  HeldAtExit(const HeldAtExit&) = delete;
  HeldAtExit& operator=(const HeldAtExit&) = delete;

  bool attached() {
    std::lock_guard lock(mutex_);
    return state_ != State::failed;
  }
  // Whether the process came to its end within limit, and is held there.
  bool at_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return state_ != State::running; });
    return state_ == State::at_exit;
  }
  // Lets it end; once this returns, the process is no longer traced.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (tracer_.joinable()) tracer_.join();
  }

 private:
  enum class State { attaching, running, at_exit, done, failed };

  void set(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }

  void trace() {
    if (ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0) {
      return set(State::failed);
    }
    set(State::running);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, __WALL) < 0) {
        if (errno == EINTR) continue;
        return set(State::failed);
      }
      if (!WIFSTOPPED(status)) return set(State::done);  // ended without its exit stop
      if (status >> 16 == PTRACE_EVENT_EXIT) {
        set(State::at_exit);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        state_ = State::done;
        return;
      }
      // A signal to deliver, or a stop of ptrace's own (none to deliver).
      const long signal = status >> 16 ? 0 : WSTOPSIG(status);
      ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(signal));
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::attaching;
  bool released_ = false;
  std::thread tracer_;
};

// Whether pidfd_open is refused to the client and the program it restarts.
class HeldPredecessorTest : public OnOwnDisplay<bool> {};

// The client that asked for the restart is held at its end, still holding the folder, for a
// good while after the restarted program found the folder taken: the restarted program waits
// for it (seeing its end through a pidfd, or without one by its parent changing), never hands
// over to it, and once it has ended comes back as the one client.
TEST_P(HeldPredecessorTest, TheRestartedClientWaitsForTheOneItReplacesToEnd) {
  const bool refuse_pidfd = GetParam();
  serve_one_restart(site);
  Profile profile;
  profile.use();
  std::optional<ClientProcess> client;
  bool refused = false;
  // The filter is the starting thread's: the client inherits it, and the program it starts.
  std::thread([&] {
    refused = refuse_pidfd && refuse_pidfd_open() && pidfd_open_refused_here();
    client.emplace(logs / "client.txt");
  }).join();
  ASSERT_EQ(refused, refuse_pidfd) << "the seccomp filter did not take";
  ASSERT_TRUE(client->started());
  {
    HeldAtExit held(client->pid());
    ASSERT_TRUE(held.attached()) << "cannot trace the client";
    ASSERT_TRUE(held.at_exit(kClientStart))
        << "the client did not end for its restart: " << read_file(logs / "client.txt") << "\n"
        << describe_processes(getpid());
    ASSERT_TRUE(wait_until([&] { return processes_holding(profile.lock_file()).size() == 2; },
                           kClientStart))
        << "the restarted program never came to the folder: " << read_file(logs / "client.txt")
        << "\n" << describe_processes(getpid());
    // Long enough for a hand-over, were there one, to be over.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(processes_holding(profile.lock_file()).size(), 2u)
        << "the restarted program left: " << read_file(logs / "client.txt");
  }
  const auto holder = came_back(site, *client, profile, logs / "client.txt");
  ASSERT_TRUE(holder) << holder.error();
  ClientProcess restarted(ClientProcess::Adopted{*holder});
  EXPECT_NE(*holder, client->pid());
  EXPECT_EQ(process_name(*holder), "velna");
  EXPECT_EQ(runs_under_seccomp_filter(*holder), refuse_pidfd);
  EXPECT_TRUE(wait_until([&] { return windows() == 1; }, kClientStart));
  EXPECT_EQ(read_file(logs / "client.txt").find("already running"), std::string::npos);
  EXPECT_EQ(read_file(logs / "client.txt").find("cannot lock"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pidfd, HeldPredecessorTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "WithoutPidfd" : "WithPidfd";
                         });

// A client that is stopped (Ctrl-Z) cannot answer: a second start waits a few seconds at most,
// says so and ends; without a bus there is nobody to ask and it ends at once.
TEST_P(SingleInstanceTest, AStoppedClientHoldsASecondStartUpBriefly) {
  site.page("/start", "<!doctype html><title>studio</title><p>studio");
  Profile profile;
  profile.use();
  ClientProcess first(logs / "first.txt");
  ASSERT_TRUE(first_window_shown(logs / "first.txt"));
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  ClientProcess second(logs / "second.txt");
  std::optional<int> code;
  const bool ended =
      wait_until([&] { return (code = second.exit_status()).has_value(); }, 15s);
  const auto took = std::chrono::steady_clock::now() - started;
  kill(first.pid(), SIGCONT);
  ASSERT_TRUE(ended) << "the second start waited for the stopped client";
  EXPECT_EQ(code, 0);
  if (with_bus()) {
    EXPECT_LT(took, framework::SingleInstance::kHandOverTimeout + 4s);
    EXPECT_EQ(read_file(logs / "second.txt"),
              "Velna is already running, but did not answer within 3 s\n");
  } else {
    EXPECT_LT(took, 4s);
    EXPECT_EQ(read_file(logs / "second.txt"), "Velna is already running\n");
  }
  EXPECT_FALSE(first.exit_status());
}

// Under openbox, which keeps a window from taking the focus from the one the user works in
// unless the user asked for it later, with a session bus of the test's own. The first client
// comes up with its launcher's startup id (the time of the user's click in it); then the user
// turns to another program, which covers the client and has the focus.
class SingleInstanceUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    openbox.emplace(display.name());
    ASSERT_TRUE(openbox->ok()) << "openbox did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("XDG_RUNTIME_DIR");
    bus.emplace();
    ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
    site.start();
    profile.use();
  }

  void TearDown() override { reap_ended_children(); }

  // As a launcher starts a program: the time of the user's click in the startup id.
  std::string startup_id(const char* name) {
    launched = x11_server_time(display.name());
    return cat("velna-test-", name, "_TIME", launched);
  }

  // Starts the first client as a launcher would; it comes up as the active window.
  void start_first(std::optional<ClientProcess>& first) {
    setenv("DESKTOP_STARTUP_ID", startup_id("first").c_str(), 1);
    first.emplace(logs / "first.txt");
    unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_TRUE(wait_until([&] { return active() == "Velna"; }, kClientStart))
        << "the first window was not made active; active: " << active();
    ASSERT_TRUE(wait_until([&] { return !site.requests().empty(); }, kClientStart))
        << "the start page was never asked for: " << read_file(logs / "first.txt") << "\n"
        << describe_processes(getpid());
  }

  // The user turns to another program, which now covers the client and has the focus.
  void turn_to_other_program() {
    other.emplace(display.name(), "other program");
    ASSERT_TRUE(other->ok());
    ASSERT_TRUE(wait_until(
        [&] { return active() == "other program" && on_top() == "other program"; }, 10s))
        << "the other program did not come to the front";
  }

  // The client's window is the active one and on top of all others.
  ::testing::AssertionResult client_in_front() const {
    if (wait_until([&] { return active() == "Velna" && on_top() == "Velna"; }, 10s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "active: " << active() << ", on top: " << on_top();
  }

  std::string active() const { return x11_active_window_title(display.name()); }
  std::string on_top() const { return x11_top_window_title(display.name()); }

  PrivateDisplay display;
  std::optional<PrivateWindowManager> openbox;
  std::optional<PrivateBus> bus;
  StandInSite site;
  TempDir logs{"velna-instance-logs"};
  Profile profile;
  unsigned long launched = 0;  // the time in the last startup id made
  std::optional<X11OtherProgram> other;
};

// A second start with its own startup id (a later user action than the last one in the
// window in front) brings the covered client's window forward.
TEST_F(SingleInstanceUnderAWindowManager, ASecondStartWithAStartupIdBringsTheWindowForward) {
  site.page("/start", "<!doctype html><title>studio</title><p>studio");
  std::optional<ClientProcess> first;
  ASSERT_NO_FATAL_FAILURE(start_first(first));
  ASSERT_NO_FATAL_FAILURE(turn_to_other_program());

  setenv("DESKTOP_STARTUP_ID", startup_id("second").c_str(), 1);
  ClientProcess second(logs / "second.txt");
  unsetenv("DESKTOP_STARTUP_ID");
  std::optional<int> code;
  EXPECT_TRUE(wait_until([&] { return (code = second.exit_status()).has_value(); }, 10s));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(logs / "second.txt"), "Velna is already running\n");
  EXPECT_TRUE(client_in_front());
  EXPECT_FALSE(first->exit_status());
}

// A restart asked for while another program is in front brings the restarted client's window
// forward as a launcher's start would: the client announces the launch to the window manager
// with a startup id of its own, carrying the time of the user's last action in the client
// (here the launcher's click), and the new window ends that launch when it shows.
TEST_F(SingleInstanceUnderAWindowManager, ARestartBringsTheNewWindowForward) {
  X11StartupMessages startup(display.name());
  ASSERT_TRUE(startup.ok());
  std::promise<void> restart;
  serve_one_restart(site, [asked = restart.get_future().share()] { asked.wait_for(kClientStart); });
  std::optional<ClientProcess> first;
  ASSERT_NO_FATAL_FAILURE(start_first(first));
  const unsigned long first_click = launched;
  ASSERT_TRUE(site.wait_report(1, kClientStart)) << "the page did not come to its restart";
  ASSERT_NO_FATAL_FAILURE(turn_to_other_program());

  restart.set_value();
  const auto holder = came_back(site, *first, profile, logs / "first.txt");
  ASSERT_TRUE(holder) << holder.error();
  ClientProcess restarted(ClientProcess::Adopted{*holder});
  EXPECT_TRUE(client_in_front());

  // The launch the client announced, and its end by the new window.
  const std::string id = announced_launch(startup);
  ASSERT_FALSE(id.empty()) << "no launch announced; messages: "
                           << ::testing::PrintToString(startup.messages());
  const auto time_at = id.rfind("_TIME");
  ASSERT_NE(time_at, std::string::npos) << id;
  EXPECT_EQ(std::stoul(id.substr(time_at + 5)), first_click) << id;
  EXPECT_TRUE(launch_ended(startup, id));
  EXPECT_FALSE(restarted.exit_status());
}

// The same under openbox: the dialog is a managed window, and the restarted client's window
// comes to the front once the user has closed it.
TEST_F(SingleInstanceUnderAWindowManager, ARestartAskedForDuringThePrintDialogWaitsForIt) {
  restart_during_print_dialog(display.name(), site, profile, logs.path(),
                              [&] { EXPECT_TRUE(client_in_front()); });
}

INSTANTIATE_TEST_SUITE_P(Bus, SingleInstanceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutBus"; });

}  // namespace
}  // namespace velna::test
