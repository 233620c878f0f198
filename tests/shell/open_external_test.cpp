// open_external hands https and mailto addresses to the user's default handler: here the
// tests' stand-in handler, which records the addresses instead of starting a browser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>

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
  // A descriptor this process holds without close-on-exec never reaches the handler.
  const int inheritable = fcntl(STDERR_FILENO, F_DUPFD, 3);
  ASSERT_GE(inheritable, 3);
  // "https://" alone passes the prefix test and goes to the opener.
  for (const char* url : {"https://velna.app/help?a=1&b=2", "mailto:team@velna.app", "https://"}) {
    auto result = open_external(*app, url);
    EXPECT_TRUE(result.has_value()) << url << ": " << (result ? "" : result.error());
  }
  auto lines = handler.opened(3);
  close(inheritable);
  const std::vector<int> descriptors = handler.descriptors();
  EXPECT_FALSE(descriptors.empty());
  for (int fd : descriptors) EXPECT_LE(fd, 2) << "the handler got descriptor " << fd;
  std::sort(lines.begin(), lines.end());  // the handlers run concurrently
  EXPECT_EQ(lines, (std::vector<std::string>{"https://", "https://velna.app/help?a=1&b=2",
                                             "mailto:team@velna.app"}));
}

// Addresses that pass the prefix test and the opener's scope but carry a control character.
// A NUL once cut "https://example.com/\0nul" short to "https://example.com/" on its way out.
const std::string kControlAddresses[] = {
    std::string("https://example.com/\0nul", 24),
    std::string("https://example.com/\0", 21),
    "https://example.com/\x01",
    "https://example.com/a\tb",
    "https://example.com/a\nb",
    "https://example.com/a\rb",
    "https://example.com/\x1f",
    "https://example.com/\x7f",
    "https://example.com/\xc2\x85",  // U+0085, a C1 control
    "https://example.com/\xc2\x9f",
    "mailto:team@velna.app\n",
};

// The handler records every address it starts for; the sentinel, opened last, shows that
// earlier launches had their chance to arrive.
void expect_only_sentinel_opened(std::size_t before, const std::string& sentinel) {
  auto lines = test::StandInUrlHandler::instance().opened(before + 1);
  ASSERT_GE(lines.size(), before + 1);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(lines, std::vector<std::string>{sentinel});
}

TEST(OpenExternal, RefusesAddressesWithControlCharacters) {
  auto& handler = test::StandInUrlHandler::instance();
  auto app = framework::Builder()
                 .plugin(std::make_shared<framework::OpenerPlugin>())
                 .build(config::build_app_context({}));
  ASSERT_TRUE(app);
  const std::size_t before = handler.opened().size();
  for (const auto& url : kControlAddresses) {
    auto result = open_external(*app, url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), "the address contains a control character") << url;
  }
  // Characters next to the controls are fine: "\xc2\xa0" is U+00A0, not a control.
  const std::string sentinel = "https://example.com/sentinel-\xc2\xa0";
  ASSERT_TRUE(open_external(*app, sentinel).has_value());
  expect_only_sentinel_opened(before, sentinel);
}

TEST(OpenerPlugin, RefusesAddressesWithControlCharactersWithinItsScope) {
  auto& handler = test::StandInUrlHandler::instance();
  const std::size_t before = handler.opened().size();
  framework::OpenerPlugin opener;
  const std::vector<framework::CommandScope> scopes{
      {{Json{{"url", "https://*"}}, Json{{"url", "mailto:*"}}}, {}}};
  auto open = [&](const std::string& url) {
    auto answer = std::make_shared<std::promise<framework::CommandResult>>();
    framework::PluginCall call{
        {"open_url", Json{{"url", url}}, nullptr,
         framework::Resolver([answer](framework::CommandResult r) { answer->set_value(r); })},
        {"main", "https://velna.app/"},
        scopes};
    EXPECT_TRUE(opener.invoke(call));
    return answer->get_future().get();
  };
  for (const auto& url : kControlAddresses) {
    ASSERT_TRUE(framework::opener_scope_allows(scopes, url)) << url;
    const auto result = open(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), "the address contains a control character") << url;
  }
  const std::string sentinel = "https://example.com/plugin-sentinel";
  const auto opened = open(sentinel);
  EXPECT_TRUE(opened.has_value());
  expect_only_sentinel_opened(before, sentinel);
}

}  // namespace
}  // namespace velna::shell
