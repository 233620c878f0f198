// offline_page: which return address the page gets, and what is left of it.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "shell/offline_page.h"

namespace velna::shell {
namespace {

// Builds the expected page by putting the address where the template's first "__BACK__" stands.
// The template must contain the placeholder for this to work.
std::string page_returning_to(const std::string& address) {
  std::string page(offline_html());
  const std::string placeholder = "__BACK__";
  const auto at = page.find(placeholder);
  page.replace(at, placeholder.size(), address);
  return page;
}

struct Case {
  const char* name;
  std::string given;
  std::string expected;
};

TEST(OfflinePageTest, ChoosesAndFiltersTheReturnAddress) {
  const std::string site = config::site();
  const std::string on_site = "https://" + site + "/";
  const std::string start = config::start_url();
  // A refused address falls back to start_url. An accepted address, https on the site or its www
  // host, keeps only letters, digits and the characters in the last case. For example, "my
  // voice\t1 " becomes "myvoice1", and "café" loses both bytes of é, becoming "caf".
  const Case cases[] = {
      {"empty", "", start},
      {"site without slash", "https://" + site, start},
      {"plain http", "http://" + site + "/studio", start},
      {"another host", "https://other.example/studio", start},
      {"host that only begins like the site", "https://" + site + ".evil.example/", start},
      {"subdomain other than www", "https://app." + site + "/studio", start},
      {"upper-case scheme", "HTTPS://" + site + "/studio", start},
      {"the offline page itself", "about:blank", start},
      {"www", "https://www." + site + "/studio", "https://www." + site + "/studio"},
      {"site root", on_site, on_site},
      {"blanks", on_site + "my voice\t1 ", on_site + "myvoice1"},
      {"quotes and script end", on_site + "a\"b'c</script>\\", on_site + "abc/script"},
      {"accented letters", on_site + "caf\xc3\xa9/na\xc3\xafve", on_site + "caf/nave"},
      {"other punctuation", on_site + "a!$()*,;@[]<>{}|^`b", on_site + "ab"},
      {"kept characters", on_site + "p%20q/r?x=1&y=a+b~c_d-e.f#frag:1",
       on_site + "p%20q/r?x=1&y=a+b~c_d-e.f#frag:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offline_page(c.given), page_returning_to(c.expected));
  }
}

// The placeholder must appear once, wrapped in double quotes, after an opening script tag. at
// points at the opening quote, so searching from at + 2 starts inside the first placeholder and
// can only find a second one.
TEST(OfflinePageTest, TemplateHoldsThePlaceholderOnceInAScriptText) {
  const std::string html(offline_html());
  const auto at = html.find("\"__BACK__\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(html.find("__BACK__", at + 2), std::string::npos);
  EXPECT_LT(html.rfind("<script>", at), at);
  // A filled-in page keeps no trace of the placeholder.
  EXPECT_EQ(offline_page(config::start_url()).find("__BACK__"), std::string::npos);
}

}  // namespace
}  // namespace velna::shell
