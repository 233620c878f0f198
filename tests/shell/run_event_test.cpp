// Start-up and exit on the real event loop (GTK under Xvfb): the program's setup hook and
// run-event callback inside the framework's application.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "framework/app.h"
#include "shell/dispatcher.h"
#include "shell/main_window.h"
#include "shell/start.h"
#include "temp_dir.h"

namespace velna::shell {
namespace {

// Per-user folders of this test process's own, before GLib reads them: every client guards
// its data folder, and the tests of this program run side by side.
struct OwnFolders {
  test::TempDir root{"velna-run-event"};
  OwnFolders() {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
};
const OwnFolders own_folders;

framework::AppHandle build_app(framework::SetupHook setup) {
  auto app = framework::Builder()
                 .setup(std::move(setup))
                 .invoke_handler(command_dispatcher)
                 .build(config::build_app_context({}));
  EXPECT_TRUE(app);
  return *app;
}

class RunEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
    window_rebuilding = false;
  }
  void TearDown() override { window_rebuilding = false; }
};

TEST_F(RunEventTest, ClosingTheMainWindowEndsTheProgramWithCodeZero) {
  std::string title;
  auto app = build_app([&](const framework::AppHandle& app) {
    auto result = setup_hook(app);
    auto window = app->get_window("main");
    title = window ? window->title() : "";
    if (window) window->close();  // as the user's close button
    return result;
  });
  EXPECT_EQ(app->run(on_run_event), 0);
  EXPECT_EQ(title, "Velna");
  EXPECT_EQ(app->get_window("main"), nullptr);
}

TEST_F(RunEventTest, AnExitWithoutCodeIsRefusedWhileTheWindowIsRebuilt) {
  bool survived = false;
  auto app = build_app([&](const framework::AppHandle& app) -> std::expected<void, std::string> {
    if (auto window = create_main_window(app); !window) return std::unexpected(window.error());
    window_rebuilding = true;
    // The last window goes: the exit request it raises must be refused.
    app->get_window("main")->destroy();
    app->post_to_ui([app, &survived] {
      survived = true;
      window_rebuilding = false;
      auto again = create_main_window(app);
      if (again) (*again)->close();
    });
    return {};
  });
  EXPECT_EQ(app->run(on_run_event), 0);
  EXPECT_TRUE(survived);
}

TEST_F(RunEventTest, AnExitWithACodeIsNeverRefused) {
  auto app = build_app([](const framework::AppHandle& app) -> std::expected<void, std::string> {
    if (auto window = create_main_window(app); !window) return std::unexpected(window.error());
    window_rebuilding = true;
    app->request_exit(3);
    return {};
  });
  EXPECT_EQ(app->run(on_run_event), 3);
}

TEST_F(RunEventTest, OtherEventsAreLeftAlone) {
  auto app = build_app(nullptr);
  for (auto kind : {framework::RunEvent::Kind::ready, framework::RunEvent::Kind::exit,
                    framework::RunEvent::Kind::window_destroyed}) {
    window_rebuilding = true;
    framework::RunEvent event{kind};
    on_run_event(app, event);
    EXPECT_FALSE(event.prevented);
  }
}

using RunEventDeathTest = RunEventTest;

TEST_F(RunEventDeathTest, AWindowThatCannotBeCreatedEndsStartUpWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = build_app([](const framework::AppHandle& app) {
          // A window labelled "main" already exists, so the program's cannot be created.
          (void)create_main_window(app);
          return setup_hook(app);
        });
        app->run(on_run_event);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: a window with label `main` already exists");
}

}  // namespace
}  // namespace velna::shell
