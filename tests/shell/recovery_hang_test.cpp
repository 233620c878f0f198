// Hung pages in the real main window: clicks and keys sent through the X server (XTest) to a
// page whose web process never answers get it reloaded, and the offline page once it keeps
// hanging; a page that is only busy, or waits for the user in a dialog, keeps running. The
// tests inject a short hang delay where the product's would make them long.
//
// The input goes to the whole X display, so this program runs on an Xvfb of its own: windows
// of the tests running beside it never get it.
#include "private_display.h"
#include "recovery_test_support.h"
#include "temp_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>

#include <thread>

namespace velna::test {
namespace {

class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    // GTK stays connected until the process ends; the server goes with it.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    display_.reset();
  }

 private:
  std::unique_ptr<PrivateDisplay> display_;
};
[[maybe_unused]] const auto* const own_display =
    ::testing::AddGlobalTestEnvironment(new OwnDisplay);

// A user at the main window: the pointer moves into the page before each click, as a hand's
// would, and keys are typed with the pointer resting on the page.
class User {
 public:
  User() : x_(XOpenDisplay(nullptr)) {}
  ~User() {
    if (x_) XCloseDisplay(x_);
  }

  void click() {
    if (!move_into_page()) return;
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }

  void type() {
    if (!move_into_page()) return;
    press(XK_a);
  }

  // Clicks and keys by turns.
  void click_and_type() {
    (step_ % 2 == 0) ? click() : type();
  }

  // Return, which answers the dialog that has the focus with its default button.
  void press_return() {
    if (!move_into_page()) return;
    press(XK_Return);
  }

  // Later clicks and keys go near the page's bottom right corner, away from a dialog window
  // that the display (which has no window manager) shows at its top left.
  void aim_at_corner() {
    if (WebKitWebView* webview = live_webview()) {
      x_base_ = gtk_widget_get_width(GTK_WIDGET(webview)) - 120;
      y_base_ = gtk_widget_get_height(GTK_WIDGET(webview)) - 80;
    }
  }

  // Pumps the UI thread until pred holds, acting every 700 ms meanwhile.
  bool act_until(void (User::*act)(), const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = 25s) {
    auto next = std::chrono::steady_clock::now();
    return pump_until(
        [&] {
          if (pred()) return true;
          if (std::chrono::steady_clock::now() >= next) {
            (this->*act)();
            next = std::chrono::steady_clock::now() + 700ms;
          }
          return false;
        },
        timeout);
  }

 private:
  void press(KeySym symbol) {
    const KeyCode key = XKeysymToKeycode(x_, symbol);
    XTestFakeKeyEvent(x_, key, True, CurrentTime);
    XTestFakeKeyEvent(x_, key, False, CurrentTime);
    XFlush(x_);
  }

  // A point inside the webview, a little elsewhere each time so that every click comes with
  // a real move.
  bool move_into_page() {
    WebKitWebView* webview = live_webview();
    if (!x_ || !webview) return false;
    GtkNative* native = gtk_widget_get_native(GTK_WIDGET(webview));
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
    int x = 0;
    int y = 0;
    Window child;
    XTranslateCoordinates(x_, gdk_x11_surface_get_xid(surface), DefaultRootWindow(x_),
                          x_base_ + step_ % 50, y_base_ + step_ % 30, &x, &y, &child);
    ++step_;
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    return true;
  }

  Display* x_;
  int step_ = 0;
  int x_base_ = 200;
  int y_base_ = 200;
};

// The studio's start page, which once loaded asks the site for /hanging (synchronously, so the
// request is seen before the loop) and then runs for good; or the same done by a frame of
// another origin inside it.
std::string hanging_script() {
  return "<script>setTimeout(() => { const r = new XMLHttpRequest();"
         " r.open('GET', '/hanging', false); r.send(); for (;;) {} }, 300);</script>";
}

struct HungPage {
  const char* name;
  bool in_frame;
};
void PrintTo(const HungPage& page, std::ostream* out) { *out << page.name; }

class HungPageTest : public ::testing::TestWithParam<HungPage> {
 protected:
  void SetUp() override {
    const std::string frame_url =
        "https://127.0.0.1:" + std::to_string(test_ports::site) + "/frame";
    if (GetParam().in_frame) {
      site.page("/start", "<!DOCTYPE html><title>Studio</title>studio<iframe src=\"" +
                              frame_url + "\"></iframe>");
      site.page("/frame", "<!DOCTYPE html>frame" + hanging_script());
    } else {
      site.page("/start", "<!DOCTYPE html><title>Studio</title>studio" + hanging_script());
    }
    site.start();
  }

  // The user acts until the page has been loaded again and hangs again; it was reloaded, not
  // brought back by the offline page (whose probes ask for /favicon.ico?r=...).
  void expect_reload_after(User& user, void (User::*act)()) {
    const int loads = site.count("/start");
    const int hangs = site.count("/hanging");
    ASSERT_TRUE(user.act_until(act, [&] {
      return site.count("/start") == loads + 1 && site.count("/hanging") == hangs + 1;
    }));
    EXPECT_EQ(site.count("/start"), loads + 1);
    EXPECT_EQ(offline_probes(), 0);
  }

  int offline_probes() const {
    int n = 0;
    for (const auto& hit : site.hits()) {
      n += hit.path == "/favicon.ico" && hit.query.starts_with("r=") ? 1 : 0;
    }
    return n;
  }

  StandInSite site;
  InjectedHangDelay hang_delay{2s};
  AppRun run;
  FakeClock clock;
};

// Failures at 0 s (clicks), 30 s (keys) and 60 s (clicks): reload, reload, then the offline
// page for start_url. Had the process we end before each reload counted as a failure of its
// own, the second hang would already have shown the offline page.
TEST_P(HungPageTest, InputIntoAHungPageReloadsItUntilItKeepsHanging) {
  clock.install();
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/hanging") == 1; }, 30s));
    auto window = app->get_window(shell::kMainWindowLabel);
    ASSERT_NE(window, nullptr);
    User user;

    clock.at = 0s;
    expect_reload_after(user, &User::click);
    clock.at = 30s;
    expect_reload_after(user, &User::type);

    // The site goes down meanwhile, so the offline page stays while the test reads it.
    const int loads = site.count("/start");
    site.stop();
    clock.at = 60s;
    ASSERT_TRUE(user.act_until(&User::click, [&] { return window->source() == "about:blank"; }));
    ASSERT_TRUE(shows_offline_page(app));
    EXPECT_EQ(offline_return_address(), config::start_url());
    EXPECT_EQ(site.count("/start"), loads);
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(Pages, HungPageTest,
                         ::testing::Values(HungPage{"SitePage", false},
                                           HungPage{"FrameOfAnotherOrigin", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page left hung (by a handler that only counts) is reported again while the user keeps
// clicking, once per hang delay, and never while nobody uses the window.
TEST(HungPageReportTest, AHungPageIsReportedAgainWhileInputKeepsComing) {
  InjectedHangDelay hang_delay{2s};
  StandInSite site;
  site.page("/start", "<!DOCTYPE html><title>Studio</title>studio" + hanging_script());
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/hanging") == 1; }, 30s));
    std::vector<framework::ProcessFailedKind> reports;
    auto window = app->get_window(shell::kMainWindowLabel);
    ASSERT_NE(window, nullptr);
    window->on_process_failed([&](framework::ProcessFailedKind kind) { reports.push_back(kind); });
    pump_for(5s);
    EXPECT_TRUE(reports.empty());

    User user;
    ASSERT_TRUE(user.act_until(&User::click, [&] { return reports.size() >= 3; }, 30s));
    for (auto kind : reports) {
      EXPECT_EQ(kind, framework::ProcessFailedKind::render_process_unresponsive);
    }
    EXPECT_EQ(site.count("/start"), 1);

    // A new page is not held up by the hung one.
    window->navigate_to_string("<!DOCTYPE html><title>After</title>");
    EXPECT_TRUE(pump_until([] { return eval("document.title") == "After"; }));
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// A page busy for 6 s while nobody uses the window, and then busy for 1 s while the user
// clicks, answers late but in time: it keeps running, and the site sees no second load.
TEST(BusyPageTest, APageBusyWithoutInputOrBrieflyIsKept) {
  StandInSite site;
  site.page("/start",
            "<!DOCTYPE html><title>Studio</title>studio<script>"
            "function busy(ms) { const end = Date.now() + ms; while (Date.now() < end) {} }"
            "setTimeout(() => { const r = new XMLHttpRequest(); r.open('GET', '/busy', false);"
            " r.send(); busy(6000); document.title = 'Studio done'; }, 300);</script>");
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/busy") == 1; }, 30s));
    pump_for(8s);
    EXPECT_EQ(site.count("/start"), 1);
    EXPECT_EQ(eval("document.title"), "Studio done");

    User user;
    eval("setTimeout(() => { busy(1000); document.title = 'Studio again'; }, 100)");
    const auto clicking_until = std::chrono::steady_clock::now() + 1s;
    user.act_until(&User::click, [&] { return std::chrono::steady_clock::now() > clicking_until; });
    pump_for(5s);
    EXPECT_EQ(site.count("/start"), 1);
    EXPECT_EQ(eval("document.title"), "Studio again");
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// The site's start page that, once loaded, asks the site for /ready (synchronously, so the
// request is seen before the work) and then does work; busy(ms) keeps its main thread busy.
std::string working_page(const std::string& work) {
  return "<!DOCTYPE html><title>Studio</title>studio<script>"
         "function busy(ms) { const end = Date.now() + ms; while (Date.now() < end) {} }"
         "setTimeout(() => { const r = new XMLHttpRequest(); r.open('GET', '/ready', false);"
         " r.send(); " +
         work + " }, 300);</script>";
}

// Whether the page in the main window answers a call through the bridge.
bool answers_bridge_call() {
  eval("voiceStudioEngine.systemInfo().then(r => { document.title = 'bridge ' + r.os; },"
       " e => { document.title = 'bridge failed ' + e; }); 0");
  return pump_until([] { return eval("document.title") == "bridge windows"; });
}

// WebKit's alert, confirm or prompt dialog over the page, if it shows one.
GtkWidget* script_dialog() {
  WebKitWebView* webview = live_webview();
  if (!webview) return nullptr;
  for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(webview)); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "WebKitScriptDialogImpl") return child;
  }
  return nullptr;
}

bool script_dialog_shown() { return script_dialog() != nullptr; }

// The page's title as the webview has it (a page held by a dialog cannot be asked).
std::string title_of(WebKitWebView* webview) {
  const char* title = webview ? webkit_web_view_get_title(webview) : nullptr;
  return title ? title : "";
}

// The prompt dialog's text field; none for an alert or a confirm.
GtkEditable* dialog_field() {
  GtkWidget* dialog = script_dialog();
  if (!dialog) return nullptr;
  std::vector<GtkWidget*> widgets{dialog};
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    if (GTK_IS_EDITABLE(widgets[i])) return GTK_EDITABLE(widgets[i]);
    for (GtkWidget* c = gtk_widget_get_first_child(widgets[i]); c; c = gtk_widget_get_next_sibling(c)) {
      widgets.push_back(c);
    }
  }
  return nullptr;
}

// For a failure's message: the dialog, its text field's text and the widget with the focus.
std::string dialog_state() {
  GtkWidget* dialog = script_dialog();
  if (!dialog) return "no dialog";
  std::string text = "a dialog";
  if (GtkEditable* field = dialog_field()) {
    text += std::string(", field \"") + gtk_editable_get_text(field) + "\"";
  }
  GtkRoot* root = gtk_widget_get_root(dialog);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return text + ", focus on " + (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
}

// The hang delay the dialog rows and the row without input inject: the page's work, or the
// dialog, lasts three times as long.
constexpr auto kShortHangDelay = 1500ms;

struct KeptPage {
  const char* name;
  std::string work;  // what the page does once loaded; it ends by setting the title
  std::optional<std::chrono::milliseconds> hang_delay;  // none: the product's own
  bool input;          // the user clicks and types into the window meanwhile
  bool dialog;         // a dialog stays open for 3 hang delays, then the user presses Return
  const char* result;  // how the page's title begins once the work is over
};
void PrintTo(const KeptPage& page, std::ostream* out) { *out << page.name; }

class KeptPageTest : public ::testing::TestWithParam<KeptPage> {};

// Pages that are slow or wait for the user are not hung: each keeps its one load, ends its
// work and answers the bridge afterwards. The dialogs open after a second of work into which
// the user already clicked, so a count that a dialog did not drop would run out while it is
// open; the prompt gets the keys typed into it.
TEST_P(KeptPageTest, APageThatIsSlowOrAsksIsKept) {
  const KeptPage& page = GetParam();
  StandInSite site;
  site.page("/start", working_page(page.work));
  site.start();
  std::optional<InjectedHangDelay> injected;
  if (page.hang_delay) injected.emplace(*page.hang_delay);
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/ready") == 1; }, 30s));
    User user;
    // Read from the webview, not from the page: a busy page must not hold up the input.
    auto title_begins = [&] { return title_of(live_webview()).starts_with(page.result); };
    std::string before_return = "no Return pressed";
    if (page.dialog) {
      // Three hang delays from when the dialog shows: a busy machine can take long to get there.
      ASSERT_TRUE(user.act_until(&User::click_and_type, script_dialog_shown, 30s))
          << "no dialog over the page";
      const auto until = std::chrono::steady_clock::now() + 3 * *page.hang_delay;
      user.act_until(&User::click_and_type, [&] { return std::chrono::steady_clock::now() > until; });
      ASSERT_EQ(site.count("/start"), 1);
      // The prompt's answer: keys until its field holds them (on a busy machine, keys typed
      // between the clicks did not always reach it).
      if (GtkEditable* field = dialog_field()) {
        ASSERT_TRUE(user.act_until(&User::type, [&] {
          return std::string_view(gtk_editable_get_text(field)).starts_with("a");
        })) << dialog_state();
      }
      before_return = dialog_state();
      user.press_return();
    }
    if (page.input) {
      ASSERT_TRUE(user.act_until(&User::click_and_type, title_begins, 30s))
          << "title \"" << title_of(live_webview()) << "\", " << dialog_state()
          << "; before Return: " << before_return;
      // Input into the live page goes on for longer than a count would run.
      const auto until =
          std::chrono::steady_clock::now() + page.hang_delay.value_or(0ms) + 1s;
      user.act_until(&User::click_and_type, [&] { return std::chrono::steady_clock::now() > until; });
    } else {
      ASSERT_TRUE(pump_until(title_begins, 30s));
      pump_for(1s);
    }
    EXPECT_TRUE(eval("document.title").starts_with(page.result)) << eval("document.title");
    EXPECT_EQ(site.count("/start"), 1);
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
    EXPECT_TRUE(answers_bridge_call());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, KeptPageTest,
    ::testing::Values(
        KeptPage{"PromptLeftOpen", "busy(1000); document.title = 'answer ' + prompt('Name?');",
                 kShortHangDelay, true, true, "answer a"},
        KeptPage{"ConfirmLeftOpen", "busy(1000); document.title = 'answer ' + confirm('Sure?');",
                 kShortHangDelay, true, true, "answer true"},
        KeptPage{"AlertLeftOpen", "busy(1000); alert('Saved'); document.title = 'answer seen';",
                 kShortHangDelay, true, true, "answer seen"},
        // Twice the 3 s that once counted as a hang, against the product's own delay.
        KeptPage{"BusyTwiceTheOldLimit", "busy(6000); document.title = 'answer done';",
                 std::nullopt, true, false, "answer done"},
        KeptPage{"BusyWithoutInput", "busy(4500); document.title = 'answer done';",
                 kShortHangDelay, false, false, "answer done"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same work as a kept page's, but longer than the hang delay while the user clicks and
// types: the page is reloaded (once: the site then serves a page that works no more).
TEST(BusyPageTest, APageBusyPastTheHangDelayWithInputIsReloaded) {
  InjectedHangDelay hang_delay{kShortHangDelay};
  StandInSite site;
  site.page("/start", working_page("busy(3 * 1500 + 1500); document.title = 'answer done';"));
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/ready") == 1; }, 30s));
    site.page("/start", working_page("document.title = 'answer again';"));
    User user;
    ASSERT_TRUE(user.act_until(&User::click_and_type, [&] { return site.count("/start") == 2; }));
    EXPECT_TRUE(pump_until([] { return eval("document.title") == "answer again"; }));
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
    EXPECT_TRUE(answers_bridge_call());
    EXPECT_EQ(site.count("/start"), 2);
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// The print dialog, a window of its own that WebKit may run in a loop of its own while the
// page waits: the user clicks into the page meanwhile, from a timer that runs in any loop, and
// cancels the dialog after 3 hang delays; the page then goes on, in its one load.
TEST(PrintDialogTest, APageWaitingForThePrintDialogIsKept) {
  InjectedHangDelay hang_delay{kShortHangDelay};
  StandInSite site;
  site.page("/start", working_page("busy(1000); print(); document.title = 'answer printed';"));
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/ready") == 1; }, 30s));
    struct Actor {
      User user;
      std::optional<std::chrono::steady_clock::time_point> cancel_at;
      bool cancelled = false;
    } actor;
    actor.user.aim_at_corner();
    const guint timer = g_timeout_add(
        700,
        [](gpointer data) -> gboolean {
          auto* actor = static_cast<Actor*>(data);
          GtkWindow* dialog = print_dialog();
          const auto now = std::chrono::steady_clock::now();
          if (dialog && !actor->cancel_at) actor->cancel_at = now + 3 * kShortHangDelay;
          if (dialog && now >= *actor->cancel_at) {
            // The dialog's Cancel button.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            G_GNUC_END_IGNORE_DEPRECATIONS
            actor->cancelled = true;
          } else {
            actor->user.click();
          }
          return G_SOURCE_CONTINUE;
        },
        &actor);
    const bool printed = pump_until(
        [] {
          const char* title = webkit_web_view_get_title(live_webview());
          return title && std::string_view(title) == "answer printed";
        },
        30s);
    g_source_remove(timer);
    ASSERT_TRUE(printed);
    EXPECT_TRUE(actor.cancelled);
    EXPECT_EQ(site.count("/start"), 1);
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
    EXPECT_TRUE(answers_bridge_call());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

// A page that, once loaded, goes busy for busy_ms, or for good, at the first mouse move into
// it (after asking the site for /moved, so the test sees when).
std::string busy_on_move_page(const std::string& busy) {
  return "<!DOCTYPE html><title>Studio</title>studio<script>"
         "function busy(ms) { const end = Date.now() + ms; while (Date.now() < end) {} }"
         "document.addEventListener('mousemove', () => { const r = new XMLHttpRequest();"
         " r.open('GET', '/moved', false); r.send(); " +
         busy + " }, {once: true});</script>";
}

struct LateCount {
  const char* name;
  std::string busy;  // what the page does at the first move
  bool reloaded;
};
void PrintTo(const LateCount& row, std::ostream* out) { *out << row.name; }

class LateCountTest : public ::testing::TestWithParam<LateCount> {};

// The program's own thread is held up past the end of a count (a starved or swapping machine):
// the page answered meanwhile, but its answer waits behind the count's timer. The count gives
// the page a fresh check before it judges: a page that answers it is kept, one that is hung
// for good is still reloaded, one hang delay later.
TEST_P(LateCountTest, ACountEndedLateByAHeldUpThreadChecksThePageAgainFirst) {
  const LateCount& row = GetParam();
  InjectedHangDelay hang_delay{kShortHangDelay};
  StandInSite site;
  site.page("/start", busy_on_move_page(row.busy));
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([] { return eval("document.title") == "Studio"; }, 30s));
    site.page("/start", kSitePage);
    User user;
    // The click's move makes the page busy; the press that follows it starts a count, whose
    // check waits behind the page's work.
    user.click();
    ASSERT_TRUE(pump_until([&] { return site.count("/moved") == 1; }, 30s));
    pump_for(300ms);
    // Held up for longer than the count: the page's work ends meanwhile.
    std::this_thread::sleep_for(kShortHangDelay + 1500ms);
    if (row.reloaded) {
      EXPECT_TRUE(pump_until([&] { return site.count("/start") == 2; }, 30s));
    } else {
      pump_for(2 * kShortHangDelay);
      EXPECT_EQ(site.count("/start"), 1);
      EXPECT_TRUE(answers_bridge_call());
    }
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LateCountTest,
    ::testing::Values(LateCount{"AnswerWaitingBehindTheCount", "busy(2000);", false},
                      LateCount{"HungForGood", "for (;;) {}", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClosedPrintDialog {
  const char* name;
  int response;  // the dialog's answer
};
void PrintTo(const ClosedPrintDialog& row, std::ostream* out) { *out << row.name; }

class ClosedPrintDialogTest : public ::testing::TestWithParam<ClosedPrintDialog> {};

// A page that hangs once its print dialog has closed: cancelled, the page's script runs on
// for good; sent to the printer (a file here), the web process stops before it has drawn the
// pages, so the job never ends, as with a page that hangs while it prints. The dialog is gone
// either way, so the user's clicks into the hung page get it reloaded.
TEST_P(ClosedPrintDialogTest, APageThatHangsAfterItsPrintDialogClosedIsReloaded) {
  InjectedHangDelay hang_delay{kShortHangDelay};
  TempDir out;
  StandInSite site;
  std::string pages;
  for (int i = 0; i < 300; ++i) pages += "<p style='break-after: page'>page</p>";
  site.page("/start", pages + working_page("print(); for (;;) {}"));
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(pump_until([&] { return site.count("/ready") == 1; }, 30s));
    site.page("/start", kSitePage);
    struct Actor {
      User user;
      int response;
      std::filesystem::path output;
      bool set_up = false;
      bool answered = false;
      std::vector<pid_t> stopped;
    } actor{User(), GetParam().response, out / "page.pdf"};
    actor.user.aim_at_corner();
    // A timer, which also runs inside a loop of the dialog's own: it answers the dialog once
    // it has found its printer, and clicks into the page once the dialog is gone.
    const guint timer = g_timeout_add(
        700,
        [](gpointer data) -> gboolean {
          auto* actor = static_cast<Actor*>(data);
          GtkWindow* dialog = print_dialog();
          if (dialog && !actor->set_up) {
            print_to_file(dialog, actor->output);
            actor->set_up = true;
          }
          if (dialog && printer_chosen(dialog) && !actor->answered) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_dialog_response(GTK_DIALOG(dialog), actor->response);
            G_GNUC_END_IGNORE_DEPRECATIONS
            actor->answered = true;
            if (actor->response == GTK_RESPONSE_OK) {
              actor->stopped = descendants_named(getpid(), "WebKitWebProces");
              for (pid_t pid : actor->stopped) kill(pid, SIGSTOP);
            }
          } else if (actor->answered && !dialog) {
            actor->user.click();
          }
          return G_SOURCE_CONTINUE;
        },
        &actor);
    const bool reloaded = pump_until([&] { return site.count("/start") == 2; }, 30s);
    g_source_remove(timer);
    // A stopped process the reload did not end goes on, so that it ends with its connection.
    for (pid_t pid : actor.stopped) kill(pid, SIGCONT);
    EXPECT_TRUE(actor.answered);
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(pump_until([] { return eval("document.title") == "Studio"; }));
    EXPECT_EQ(app->get_window(shell::kMainWindowLabel)->source(), config::start_url());
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClosedPrintDialogTest,
    ::testing::Values(ClosedPrintDialog{"Cancelled", GTK_RESPONSE_CANCEL},
                      ClosedPrintDialog{"Printed", GTK_RESPONSE_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// A web process that crashes while its page shows an alert takes the alert with it: the page
// the recovery loads in its place, which hangs, is reloaded on the user's clicks.
TEST(ScriptDialogTest, ADialogOfAnEndedWebProcessLeavesTheNextPageWatched) {
  InjectedHangDelay hang_delay{kShortHangDelay};
  StandInSite site;
  site.page("/start", working_page("alert('Saved');"));
  site.start();
  AppRun run;
  const int code = run.run([&](const framework::AppHandle&) {
    User user;
    ASSERT_TRUE(pump_until(script_dialog_shown, 30s)) << "no dialog over the page";
    site.page("/start", "<!DOCTYPE html><title>Studio</title>studio" + hanging_script());
    ASSERT_GE(kill_web_processes(), 1);
    ASSERT_TRUE(pump_until([&] { return site.count("/hanging") == 1; }, 30s));
    EXPECT_TRUE(user.act_until(&User::click, [&] { return site.count("/start") == 3; }, 30s))
        << "loads of the start page: " << site.count("/start") << ", "
        << (script_dialog_shown() ? "a dialog is still over the page" : "no dialog");
  });
  EXPECT_EQ(code, AppRun::kScenarioDone);
}

}  // namespace
}  // namespace velna::test
