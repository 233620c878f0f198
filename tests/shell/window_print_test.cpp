// Printing from the main window: print() prints the document that called it, the site's page
// or a frame inside it, through the print dialog to GTK's file printer.
#include <gtest/gtest.h>

#include <regex>

#include "recovery_test_support.h"
#include "temp_dir.h"

namespace velna::test {
namespace {

// The number of pages in a PDF as GTK's file printer writes it (one object of type /Page
// each); none while the file is not whole.
std::optional<int> pdf_pages(const std::filesystem::path& pdf) {
  const std::string text = read_file(pdf);
  if (!text.contains("%%EOF")) return std::nullopt;
  static const std::regex kPage(R"(/Type\s*/Page\b)");
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), kPage), std::sregex_iterator()));
}

struct Printer {
  const char* name;
  const char* script;  // run in the site's page: one of its documents calls print()
  int pages;           // the pages of that document
};
void PrintTo(const Printer& row, std::ostream* out) { *out << row.name; }

class PrintTest : public ::testing::TestWithParam<Printer> {};

// The site's page is 12 pages long and holds a frame of its own origin with one paragraph;
// either calls its own print().
TEST_P(PrintTest, PrintPrintsTheDocumentThatCalledIt) {
  const Printer& row = GetParam();
  StandInSite site;
  std::string pages = "<!DOCTYPE html><title>Studio</title><iframe src='/frame'></iframe>";
  for (int i = 1; i < 12; ++i) pages += "<p style='break-after: page'>page</p>";
  site.page("/start", pages + "<p>last page</p>");
  site.page("/frame", "<!DOCTYPE html><p>frame</p>");
  site.start();
  TempDir out;
  const std::filesystem::path pdf = out / "printed.pdf";
  AppRun run;
  const int code = run.run([&](const framework::AppHandle&) {
    ASSERT_TRUE(pump_until(
        [] { return eval("frames[0] && frames[0].document.readyState") == "complete"; }, 30s));
    // From a timer, which also runs in the loop the dialog may run in: sends the dialog to the
    // file printer once it has found it.
    struct Actor {
      std::filesystem::path pdf;
      bool set_up = false;
      bool answered = false;
    } actor{pdf};
    const guint timer = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* actor = static_cast<Actor*>(data);
          GtkWindow* dialog = print_dialog();
          if (!dialog || actor->answered) return G_SOURCE_CONTINUE;
          if (!actor->set_up) {
            print_to_file(dialog, actor->pdf);
            actor->set_up = true;
          } else if (printer_chosen(dialog)) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
            G_GNUC_END_IGNORE_DEPRECATIONS
            actor->answered = true;
          }
          return G_SOURCE_CONTINUE;
        },
        &actor);
    eval(std::string("setTimeout(() => { ") + row.script + " }, 0); 0");
    std::optional<int> printed;
    pump_until([&] { return (printed = pdf_pages(pdf)).has_value(); }, 30s);
    g_source_remove(timer);
    EXPECT_TRUE(actor.answered);
    EXPECT_EQ(printed, row.pages);
    EXPECT_EQ(site.count("/start"), 1);
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PrintTest,
    ::testing::Values(Printer{"SitePage", "print();", 12},
                      Printer{"FrameOfTheSitePage", "frames[0].eval('print()');", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velna::test
