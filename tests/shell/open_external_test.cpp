// open_external hands https and mailto addresses to the user's default handler. The test
// installs a stand-in handler (a desktop entry that records its argument) in temporary XDG
// folders before GIO first looks, so no real browser is started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/plugins/opener.h"
#include "shell/system_commands.h"

namespace velna::shell {
namespace {

namespace fs = std::filesystem;

class OpenExternalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("velna-opener-" + std::to_string(getpid()));
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    log_ = root_ / "opened.txt";
    const fs::path recorder = root_ / "record.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(root_ / "data/applications/velna-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\n"
        << "Exec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/https=velna-test-opener.desktop\n"
        << "x-scheme-handler/mailto=velna-test-opener.desktop\n";
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // The lines the stand-in handler recorded, waiting until count are there.
  static std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  static inline fs::path root_;
  static inline fs::path log_;
};

TEST_F(OpenExternalTest, OpensHttpsAndMailtoWithTheDefaultHandler) {
  auto app = framework::Builder()
                 .plugin(std::make_shared<framework::OpenerPlugin>())
                 .build(config::build_app_context({}));
  ASSERT_TRUE(app);
  // "https://" alone passes the prefix test and goes to the opener.
  for (const char* url : {"https://velna.app/help?a=1&b=2", "mailto:team@velna.app", "https://"}) {
    auto result = open_external(*app, url);
    EXPECT_TRUE(result.has_value()) << url << ": " << (result ? "" : result.error());
  }
  auto lines = opened(3);
  std::sort(lines.begin(), lines.end());  // the handlers run concurrently
  EXPECT_EQ(lines, (std::vector<std::string>{"https://", "https://velna.app/help?a=1&b=2",
                                             "mailto:team@velna.app"}));
}

}  // namespace
}  // namespace velna::shell
