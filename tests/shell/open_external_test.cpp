// open_external hands https and mailto addresses to the user's default handler: here the
// tests' stand-in handler, which records the addresses instead of starting a browser.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/plugins/opener.h"
#include "shell/system_commands.h"
#include "window_test_harness.h"

namespace velna::shell {
namespace {

TEST(OpenExternal, OpensHttpsAndMailtoWithTheDefaultHandler) {
  auto& handler = test::StandInUrlHandler::instance();
  auto app = framework::Builder()
                 .plugin(std::make_shared<framework::OpenerPlugin>())
                 .build(config::build_app_context({}));
  ASSERT_TRUE(app);
  // "https://" alone passes the prefix test and goes to the opener.
  for (const char* url : {"https://velna.app/help?a=1&b=2", "mailto:team@velna.app", "https://"}) {
    auto result = open_external(*app, url);
    EXPECT_TRUE(result.has_value()) << url << ": " << (result ? "" : result.error());
  }
  auto lines = handler.opened(3);
  std::sort(lines.begin(), lines.end());  // the handlers run concurrently
  EXPECT_EQ(lines, (std::vector<std::string>{"https://", "https://velna.app/help?a=1&b=2",
                                             "mailto:team@velna.app"}));
}

}  // namespace
}  // namespace velna::shell
