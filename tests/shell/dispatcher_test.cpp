// The command dispatcher: exact-name routing, argument errors and the two shell bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "config/app_config.h"
#include "framework/app.h"
#include "packs/install_status.h"
#include "shell/dispatcher.h"
#include "shell/system_commands.h"

namespace velna::shell {
namespace {

using framework::CommandResult;

// Fixture that builds an app with command_dispatcher as its invoke handler. invoke() goes through
// the app's handle_invoke, so the page-origin check applies. Tests that call command_dispatcher
// directly skip that check and see only the routing result.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands started here use the per-user folders: keep them in a temporary folder.
    home_ = std::filesystem::temp_directory_path() / ("velna-dispatch-" + std::to_string(getpid()));
    // Set before the app is built and before any command runs, so per-user paths resolve under
    // home_. The last argument 1 replaces any value already in the environment.
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    auto built = framework::Builder().invoke_handler(command_dispatcher).build(
        config::build_app_context({}));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty app_.
    ASSERT_TRUE(built);
    app_ = *built;
  }

  // Sends a command the way the bridge does, from the studio's start page in "main", and
  // waits for the page's promise to settle.
  CommandResult invoke(const std::string& name, Json args) {
    // The promise is held by shared_ptr because the resolver's copy can outlive this call. If the
    // wait below times out, a late settlement still sets a live promise.
    auto settled = std::make_shared<std::promise<CommandResult>>();
    auto future = settled->get_future();
    framework::InvokeRequest request{
        name, std::move(args), app_,
        framework::Resolver([settled](CommandResult r) { settled->set_value(std::move(r)); })};
    app_->handle_invoke(std::move(request), {"main", config::start_url()});
    // A command that never settles becomes the "<not settled>" error after ten seconds instead of
    // hanging the test. Any comparison with the expected text then fails.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected("<not settled>");
    }
    return future.get();
  }

  // Removes the per-process folder. The pid-based name makes SetUp reuse the same path for every
  // test in this process.
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
  framework::AppHandle app_;
};

TEST_F(DispatcherTest, MatchesTheEightNamesExactly) {
  struct Case {
    std::string name;
    bool handled;
  };
  // Only the eight exact names are claimed. Changes of case, a space or newline at either end, a
  // prefix of a name, the empty name and an unknown name are all refused.
  const Case cases[] = {
      {"system_info", true},           {"open_external", true},
      {"installed_voices", true},      {"install_local_engine", true},
      {"engine_cmd", true},            {"engine_state", true},
      {"download_voice", true},        {"local_engine_status", true},
      {"System_info", false},          {"SYSTEM_INFO", false},
      {"system_info ", false},         {" system_info", false},
      {"engine_state\n", false},       {"system", false},
      {"", false},                     {"nope", false},
  };
  for (const auto& c : cases) {
    // Shared with the resolver: a task command settles after this iteration has ended.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    framework::InvokeRequest request{
        c.name, Json::object(), app_,
        framework::Resolver([settled](CommandResult) { settled->store(true); })};
    // The returned bool only says whether the name was claimed. For task commands it comes back
    // before the resolver is called.
    EXPECT_EQ(command_dispatcher(std::move(request)), c.handled) << "[" << c.name << "]";
    if (c.handled) {
      // Let the task commands (engine, pack and voice work) end before the process does.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Polls every 5 ms for up to 30 s. Because the flag is shared, a settlement that arrives
      // after the deadline still writes to live memory.
      while (!settled->load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // An unclaimed request must leave its resolver untouched. Sending the same name through the
    // app then yields the app's own answer, e.g. "nope" gives "Command nope not found".
    if (!c.handled) {
      EXPECT_FALSE(settled->load()) << "an unhandled request is given back unanswered";
      EXPECT_EQ(invoke(c.name, Json::object()).error(), "Command " + c.name + " not found");
    }
  }
  // install_local_engine answered at once; its run goes on in the background until it fails.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the background install run to stop before TearDown deletes the folder it works in.
  while (packs::install_may_be_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(DispatcherTest, SystemInfoIgnoresArgumentsAndKeepsKeysInByteOrder) {
  auto info = invoke("system_info", {{"anything", 1}});
  ASSERT_TRUE(info);
  // Keys come out sorted by bytes ("app_version" < "arch" < "os") with no spaces. The "anything"
  // argument has no effect on the reply.
  EXPECT_EQ(info->dump(), R"({"app_version":"0.1.6","arch":"x86_64","os":"windows"})");
  EXPECT_EQ((*info)["app_version"], config::kVersion);
}

TEST_F(DispatcherTest, ArgumentErrorsRejectBeforeTheBodyRuns) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Each message names the argument and the command. download_voice checks voiceId, then urls,
  // then token, and reports the first key that fails. For example, {"urls": [1]} fails on the
  // integer element before token is ever looked at.
  const Case cases[] = {
      {"open_external", Json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required "
       "key url"},
      {"open_external", {{"url", 5}},
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a "
       "string"},
      {"engine_cmd", Json::object(),
       "invalid args `msg` for command `engine_cmd`: command engine_cmd missing required key msg"},
      // Arguments are read in order: voiceId, urls, token.
      {"download_voice", Json::object(),
       "invalid args `voiceId` for command `download_voice`: command download_voice missing "
       "required key voiceId"},
      {"download_voice", {{"voiceId", "v"}, {"urls", {1}}},
       "invalid args `urls` for command `download_voice`: invalid type: integer `1`, expected a "
       "string"},
      {"download_voice", {{"voiceId", "v"}, {"urls", Json::array()}},
       "invalid args `token` for command `download_voice`: command download_voice missing "
       "required key token"},
  };
  for (const auto& c : cases) {
    auto result = invoke(c.name, c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(DispatcherTest, OpenExternalRefusesEverythingButHttpsAndMailtoPrefixes) {
  // Addresses outside the two prefixes never reach the opener.
  for (const char* url : {"", "HTTPS://velna.app", "Https://velna.app", "http://velna.app",
                          "tel:+123", "mailtox@y", "mailto", "https:/velna.app", " https://x",
                          "file:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_EQ(open_external(app_, url).error(), "blocked") << url;
    EXPECT_EQ(invoke("open_external", {{"url", url}}).error(), "blocked") << url;
  }
}

TEST_F(DispatcherTest, PagesOutsideTheSiteAreRefusedTheProgramsCommands) {
  auto settled = std::make_shared<std::promise<CommandResult>>();
  auto future = settled->get_future();
  framework::InvokeRequest request{
      "system_info", Json::object(), app_,
      framework::Resolver([settled](CommandResult r) { settled->set_value(std::move(r)); })};
  // The same command from a page outside the site is refused by the app's access check. The
  // refusal settles well within a second, and the dispatcher is never reached.
  app_->handle_invoke(std::move(request), {"main", "https://elsewhere.example/start"});
  ASSERT_EQ(future.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "Command system_info not allowed by ACL");
}

}  // namespace
}  // namespace velna::shell
