// The shell on the real toolkit: the fixture pages in real WebKit views under Xvfb, the tray
// menu on a real session bus. Each test runs the shell on the test's thread while a scenario
// thread drives it through the thread-safe calls, the way the shortcut thread does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fixture_pages.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/csp.hpp"
#include "shell/shell.hpp"
#include "support/scoped_env.hpp"

namespace halvoro::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One message from a page as the invoke handler unpacks it: the window label the page put in its
// own arguments, the report's name, and its value, which stays null for the shell's "page-ended".
struct Report {
  std::string window;
  std::string name;
  json value;
};

// What the pages report through the `report` command, and the shell's "page-ended" for a
// window, waited for with a time limit.
class Reports {
 public:
  // Every waiter is woken on each new report and scans the whole list again, so a report that
  // arrives early is found by a wait that starts later.
  void add(Report report) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(report));
    changed_.notify_all();
  }

  // The value of the nth report of that name from that window, or null after the time limit.
  json wait(const std::string& window, const std::string& name, int nth = 1,
            std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    json found;
    // The predicate counts matches in arrival order on each wake-up. For example, with nth = 2 and
    // reports main/ping, overlay/ping, main/ping, seen first reaches 2 at the third report. A
    // match whose value is null is returned as true, so the caller can tell it apart from the null
    // that a timeout gives.
    const bool ok = changed_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const Report& r : all_) {
        if (r.window == window && r.name == name && ++seen == nth) {
          found = r.value.is_null() ? json(true) : r.value;
          return true;
        }
      }
      return false;
    });
    // A timeout is a failed expectation, not an abort: the scenario goes on with a null value.
    if (!ok) ADD_FAILURE() << "no report " << name << " #" << nth << " from " << window;
    return found;
  }

  // Gives a count at this moment without waiting. Tests take it as a baseline and then wait for
  // the count plus one.
  int count(const std::string& window, const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(
        all_.begin(), all_.end(), [&](const Report& r) { return r.window == window && r.name == name; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> all_;
};

class Shell : public ::testing::Test {
 protected:
  using Scenario = std::function<void(App&)>;

  // Runs the shell with the fixture pages until the scenario ends (it then exits with 0,
  // unless it asked for another status itself).
  Result<int> run(Scenario scenario, std::function<void(Context&)> adjust = {},
                  std::function<Status(App&)> extra_setup = {}) {
    // The context is built from the embedded fixture pages. If that fails, the error is returned
    // before any window or thread exists.
    auto context = build_context(fixture_pages());
    if (!context) return fail(context.error());
    // A hook for the test to change the context before the shell sees it, such as the page hashes
    // in StaleHashStopsTheInlineScript.
    if (adjust) adjust(*context);
    // Declared outside the builder chain so that it can be joined after run returns. Destroying a
    // joinable std::thread would call std::terminate.
    std::thread driver;
    auto result =
        Builder()
            .plugin({"autostart", nullptr,
                     [this](App&, std::string_view command, const json&, Reply& reply) {
                       // Every command that reaches this plugin is recorded. It answers only
                       // is_enabled; for any other command it returns false and leaves the command
                       // unhandled.
                       plugin_calls.emplace_back(command);
                       if (command != "is_enabled") return false;
                       reply.resolve(true);
                       return true;
                     }})
            .plugin({"global-shortcut", nullptr,
                     [this](App&, std::string_view command, const json&, Reply& reply) {
                       // Answers every command with null. Because each call is recorded, a test
                       // can prove that a refused call never reached it.
                       plugin_calls.emplace_back(command);
                       reply.resolve(nullptr);
                       return true;
                     }})
            .manage<std::string>("managed state")
            .setup([&](App& app) -> Status {
              // The extra setup runs before the scenario thread starts. If it fails, setup returns
              // early, the driver is never started, and run ends with that error.
              if (extra_setup) {
                if (auto status = extra_setup(app); !status) return status;
              }
              // The scenario starts from inside setup on its own thread, while run keeps this
              // thread in the event loop. Its exit(0) comes after any exit the scenario made
              // itself. ClosedWindowIsGoneAndExitCarriesItsStatus exits with 7 and expects 7 from
              // run.
              driver = std::thread([&app, scenario] {
                scenario(app);
                app.exit(0);
              });
              return {};
            })
            .invoke_handler([this](App& app, std::string_view command, const json& args, Reply& reply) {
              if (command == "report") {
                // Missing fields get defaults: an empty window or name, and a null value.
                reports.add({args.value("window", ""), args.value("name", ""), args.value("value", json())});
                reply.resolve(nullptr);
              } else if (command == "echo") {
                // Answers with "value" when it is given, otherwise with all the arguments. A call
                // with no arguments therefore echoes the empty object.
                reply.resolve(args.contains("value") ? args["value"] : args);
              } else if (command == "fail") {
                reply.reject(args.value("message", "failed"));
              } else if (command == "state") {
                reply.resolve(app.state<std::string>());
              } else {
                // Unknown commands are left unhandled, and the router then answers "Command … not
                // found".
                return false;
              }
              return true;
            })
            .on_page_ended([this](App&, std::string_view label) {
              // Each end of a page's web process is recorded as a report named "page-ended" under
              // that window's label, so tests can count the ends and wait for them.
              reports.add({std::string(label), "page-ended", json()});
            })
            .run(std::move(*context), gtk_platform);
    // By now the scenario has called exit, but the join makes sure its thread has finished before
    // the thread object is destroyed.
    if (driver.joinable()) driver.join();
    return result;
  }

  // Runs fn on the event-loop thread and returns its value.
  template <typename F>
  static auto on_main(App& app, F fn) -> decltype(fn(app)) {
    using R = decltype(fn(app));
    // The promise is shared between this frame and the task posted to the event loop, so it stays
    // alive whichever side finishes first.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    app.run_on_main_thread([promise, fn](App& a) { promise->set_value(fn(a)); });
    // If the loop gives no answer in 10 s, the test aborts the process. Calling future.get()
    // instead would block forever.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the event loop did not answer";
      std::abort();
    }
    return future.get();
  }

  static std::filesystem::path artifacts() {
    // A directory fixed at build time. It is created if missing so that files can be written into
    // it straight away.
    std::filesystem::path dir = HALVORO_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    return dir;
  }

  Reports reports;
  std::vector<std::string> plugin_calls;  // written on the event-loop thread, read after run
};

TEST_F(Shell, BothWindowsExistHiddenAndTheirPagesRun) {
  auto status = run([this](App& app) {
    // The pages report "loaded" with their computed styles and script results, which shows whether
    // the content security policy let them apply.
    const json main = reports.wait("main", "loaded");
    const json overlay = reports.wait("overlay", "loaded");
    // The page's style element carries this load's nonce; a style element without it is refused.
    EXPECT_EQ(main["styles"]["bodyBackground"], "rgb(246, 244, 240)");
    EXPECT_EQ(main["styles"]["bodyColor"], "rgb(30, 30, 30)");
    EXPECT_EQ(main["charset"], "UTF-8");
    // The overlay's inline script matches its hash; a script it injects does not run.
    EXPECT_EQ(overlay["inlineRan"], true);
    EXPECT_EQ(overlay["unhashedRan"], false);

    // Both windows start hidden. is_visible returns a result, and it is dereferenced on the
    // event-loop thread.
    EXPECT_TRUE(on_main(app, [](App& a) {
      return !*a.get_window("main")->is_visible() && !*a.get_window("overlay")->is_visible();
    }));
    EXPECT_EQ(on_main(app, [](App& a) { return *a.get_window("main")->title(); }), "Halvoro");
    // The context has no "settings" window, so the lookup is empty.
    EXPECT_FALSE(app.get_window("settings"));
    // The program's icon is every window's default icon.
    EXPECT_EQ(on_main(app,
                      [](App&) {
                        // The toolkit hands back a new list whose icons it still owns, so only the
                        // list is freed. An empty list gives a width of 0, which fails the check
                        // against 32.
                        GList* icons = gtk_window_get_default_icon_list();
                        const int size = icons != nullptr ? gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)) : 0;
                        g_list_free(icons);
                        return size;
                      }),
              32);
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
}

TEST_F(Shell, InvokeAnswersValuesAndRejections) {
  auto status = run([this](App& app) {
    // The scenario waits for "ready" before emitting, because a page that does not yet listen
    // would miss the event.
    reports.wait("main", "ready");
    ASSERT_TRUE(app.emit("round-trips", nullptr));
    const json r = reports.wait("main", "round-trips");
    EXPECT_EQ(r["echo"],
              (json{{"ok", true},
                    {"value", {{"text", "Příliš žluťoučký kůň"}, {"n", 3}, {"list", {true, nullptr}}}}}));
    EXPECT_EQ(r["noArgs"], (json{{"ok", true}, {"value", json::object()}}));
    // A rejection reaches the page as the error text itself, a string.
    EXPECT_EQ(r["failing"], (json{{"ok", false}, {"error", "nic se nenahrává"}}));
    // Command names are matched exactly: the capitalised "Echo" is not found.
    EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "Command Echo not found"}}));
    EXPECT_EQ(r["refused"]["ok"], false);
    EXPECT_TRUE(r["refused"]["error"].is_string() && !r["refused"]["error"].get<std::string>().empty());
    EXPECT_EQ(r["shortcut"]["ok"], false);
    EXPECT_EQ(r["version"], (json{{"ok", true}, {"value", "0.1.0"}}));
    EXPECT_EQ(r["autostart"], (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(r["notImplemented"],
              (json{{"ok", false}, {"error", "Command plugin:path|join is not implemented by this shell"}}));
    EXPECT_TRUE(app.get_window("main"));  // the refused close did not run
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(plugin_calls, std::vector<std::string>{"is_enabled"});  // the refused shortcut call never arrived
}

TEST_F(Shell, EventsReachEveryListeningPageUntilUnlisten) {
  auto status = run([this](App& app) {
    // Both pages must have registered their listeners before the first ping, or it would reach
    // neither of them.
    reports.wait("main", "listening");
    reports.wait("overlay", "listening");
    ASSERT_TRUE(app.emit("ping", json{{"n", 1}}));
    json first = reports.wait("main", "ping")["event"];
    // The listener id is assigned by the shell and its value is not fixed, so only its type is
    // checked before it is removed from the comparison.
    EXPECT_TRUE(first["id"].is_number_unsigned()) << first;
    first.erase("id");
    EXPECT_EQ(first, (json{{"event", "ping"}, {"payload", {{"n", 1}}}}));
    EXPECT_EQ(reports.wait("overlay", "ping")["event"]["payload"], (json{{"n", 1}}));

    // To one window only: the overlay gets its second ping and stops listening.
    ASSERT_TRUE(app.emit_to("overlay", "ping", json{{"n", 2}}));
    reports.wait("overlay", "unlistened");
    ASSERT_TRUE(app.emit("ping", json{{"n", 3}}));
    EXPECT_EQ(reports.wait("main", "ping", 2)["event"]["payload"], (json{{"n", 3}}));
    reports.wait("main", "unlistened");

    // By now both pages have unlistened, so ping n = 4 must reach nobody.
    ASSERT_TRUE(app.emit("ping", json{{"n", 4}}));
    // A round trip through the main page after the last ping: had it arrived, it came first.
    ASSERT_TRUE(app.emit("round-trips", nullptr));
    reports.wait("main", "round-trips");
    // The round trip orders only the main page. The extra pause gives the overlay time in which a
    // stray ping would have shown up.
    std::this_thread::sleep_for(300ms);
    // Main saw pings n = 1 and n = 3, and the overlay saw n = 1 and n = 2.
    EXPECT_EQ(reports.count("main", "ping"), 2);
    EXPECT_EQ(reports.count("overlay", "ping"), 2);
  });
  ASSERT_TRUE(status) << status.error();
}

TEST_F(Shell, HiddenPageTimerKeepsItsRate) {
  auto status = run([this](App& app) {
    reports.wait("main", "ready");
    ASSERT_TRUE(app.emit("count-ticks", nullptr));
    const json r = reports.wait("main", "ticks");
    // The page reports that it counted while hidden, so the rate below belongs to a hidden page.
    EXPECT_EQ(r["hidden"], true);
    // 100 ms for 2 s is 20 ticks; a throttled hidden page gets about 2.
    EXPECT_GE(r["ticks"].get<int>(), 12) << r;
  });
  ASSERT_TRUE(status) << status.error();
}

// The live (not yet reaped) WebKit web processes that this test process started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  // Each thread's own children file lists only the processes that this thread started. That is why
  // every task of the process is read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      // The process name in stat is cut to 15 characters, hence the shortened match. The state
      // letter follows ") ", found from the last ')' because the name itself may hold one. Z marks
      // a process that has ended but has not yet been reaped.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
      if (text.compare(close + 2, 1, "Z") != 0) found.push_back(pid);
    }
  }
  return found;
}

// A live web process of this test process that is none of `gone`, or 0 after 10 s.
pid_t new_web_process(const std::vector<pid_t>& gone) {
  // Polls every 10 ms and returns the first live web process whose pid is not in gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const pid_t pid : web_processes()) {
      if (std::find(gone.begin(), gone.end(), pid) == gone.end()) return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST_F(Shell, PagesShareOneWebProcessThatComesBackAfterTwoQuickCrashes) {
  auto status = run([this](App& app) {
    reports.wait("main", "ready");
    reports.wait("overlay", "ready");
    const std::vector<pid_t> first = web_processes();
    // Both pages run in one web process, so exactly one must exist before the first kill.
    ASSERT_EQ(first.size(), 1u);
    // A baseline, so that the wait below asks for the main page's next load and not for one that
    // already happened.
    const int loads_before = reports.count("main", "ready");
    const auto first_kill = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    // The pages load again at once, in one new process, which ends 0.5 s after the first, and
    // not before it runs the main page: WebKit's launcher aborts the whole program when a web
    // process ends before it has handed over its pid, which on a busy machine can take longer.
    const pid_t second = new_web_process(first);
    ASSERT_NE(second, 0) << "no web process after the first crash";
    reports.wait("main", "ready", loads_before + 1);
    // Spaces the two kills 0.5 s apart, counted from the first kill.
    std::this_thread::sleep_until(first_kill + 500ms);
    const auto second_kill = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(second, SIGKILL), 0);

    // Each end is told for both pages; the pages come back after the second one as well.
    reports.wait("main", "page-ended", 2);
    reports.wait("overlay", "page-ended", 2);
    // New baselines, taken after both ends have been reported, so the waits below ask for the
    // loads that follow the second end.
    const int main_loads = reports.count("main", "ready");
    const int overlay_loads = reports.count("overlay", "ready");
    reports.wait("main", "ready", main_loads + 1);
    // Prints how long the main page took to become ready again after the second kill.
    std::fprintf(stderr, "figure: second crash 0.5 s after the first -> main page ready %.0f ms\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - second_kill).count());
    reports.wait("overlay", "ready", overlay_loads + 1);
    // Once more there is a single process for both pages, and it is neither of the two that were
    // killed.
    const std::vector<pid_t> after = web_processes();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], first[0]);
    EXPECT_NE(after[0], second);
    // The bridge still tells the windows apart: an event for one window reaches its page only.
    ASSERT_TRUE(app.emit_to("overlay", "ping", json{{"n", 1}}));
    EXPECT_EQ(reports.wait("overlay", "ping")["event"]["payload"], (json{{"n", 1}}));
    // The round trip through the main page is a barrier: a ping sent to the overlay alone would
    // have reached main before it.
    ASSERT_TRUE(app.emit("round-trips", nullptr));
    reports.wait("main", "round-trips");
    EXPECT_EQ(reports.count("main", "ping"), 0);
  });
  ASSERT_TRUE(status) << status.error();
  // Two ends, each told once per page; the shell's own end of the process at exit is none.
  EXPECT_EQ(reports.count("main", "page-ended"), 2);
  EXPECT_EQ(reports.count("overlay", "page-ended"), 2);
}

TEST_F(Shell, NavigationAwayAndNewWindowsAreRefused) {
  auto status = run([this](App& app) {
    reports.wait("main", "ready");
    ASSERT_TRUE(app.emit("navigate", nullptr));
    // The page tries to leave and reports its address afterwards. The address is still its own
    // index page.
    const json r = reports.wait("main", "still-here");
    EXPECT_EQ(r["href"], "halvoro://localhost/index.html");
    EXPECT_EQ(r["opened"], true);
  });
  ASSERT_TRUE(status) << status.error();
}

TEST_F(Shell, ThePageInterfaceIsInTheTopFrameOnly) {
  auto status = run([this](App& app) {
    reports.wait("main", "ready");
    ASSERT_TRUE(app.emit("frame", nullptr));
    const json r = reports.wait("main", "frame");
    // The frame's address shows that it loaded from the page origin, while the shell's globals
    // have the type "undefined" inside it.
    EXPECT_EQ(r["href"], "halvoro://localhost/lib.js");  // the frame loaded, on the page origin
    EXPECT_EQ(r["shell"], "undefined");
    EXPECT_EQ(r["internals"], "undefined");
  });
  ASSERT_TRUE(status) << status.error();
}

TEST_F(Shell, StaleHashStopsTheInlineScript) {
  auto status = run(
      [this](App&) {
        const json overlay = reports.wait("overlay", "loaded");
        EXPECT_EQ(overlay["inlineRan"], false);
      },
      [](Context& context) {
        // Every page is given only the hash of a script other than the overlay's inline one, so
        // that script no longer matches and does not run.
        for (PageHashes& page : context.pages.page_hashes)
          page.hashes = {script_hash("window.inlineRan = true;")};
      });
  ASSERT_TRUE(status) << status.error();
}

// com.canonical.dbusmenu as a tray host reads it: from another connection to the session bus.
class MenuReader {
 public:
  explicit MenuReader(std::string path) : path_(std::move(path)) {
    // The process-wide shared connection is fetched only to learn its unique name, which is the
    // name the tray's calls are sent to. The name is copied into a string before the reference is
    // dropped.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    name_ = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A separate connection made from the bus address has its own unique name. Calls from it
    // therefore travel over the bus like those of another client.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~MenuReader() { g_object_unref(bus_); }

  struct Item {
    int id;
    std::string label;
    bool enabled;
  };

  std::vector<Item> layout() {
    // GetLayout from the root item (id 0) at any depth, with no property filter. The reply's
    // second field is the root layout, and that layout's third field holds the children, each
    // boxed in a variant.
    GVariant* reply = call(path_ + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<Item> items;
    if (reply == nullptr) return items;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      // An item whose properties carry no "enabled" key is read as enabled.
      Item item{0, "", true};
      GVariant* props = nullptr;
      // The nested children are not collected. The borrowed "&s" label is copied into item before
      // props is released.
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
      items.push_back(item);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
  }

  void click(int id) {
    // A "clicked" event carries an int32 0 as its data and 0 as its timestamp.
    if (GVariant* reply = call(path_ + "/Menu", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
      g_variant_unref(reply);
  }

  std::string property(const char* interface, const char* name) {
    GVariant* reply =
        call(path_, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
    // A failed call has already been recorded as a test failure, and an empty string is returned.
    // A value that is not a string also reads as empty.
    if (reply == nullptr) return "";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::string value =
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    // The call waits up to 5000 ms for a reply. A failed call records a test failure with its
    // message and returns null, and callers then return empty results.
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path.c_str(), interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::string path_;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
};

TEST_F(Shell, TrayMenuIsReadAndClickedOverDbus) {
  // The tray keeps its icon in the user's cache folder: one of the test's own.
  const testing::TempDir cache;
  testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", cache.path().string());
  std::mutex mutex;
  std::condition_variable clicked;
  std::vector<std::string> events;
  // The tray is added inside setup, so it exists before the scenario starts reading it over the
  // bus.
  const auto setup = [&](App& app) -> Status {
    std::vector<MenuItem> items;
    for (auto item : {MenuItem::create("toggle", "Diktovat (Alt+M)", true, std::nullopt),
                      MenuItem::create("settings", "Nastavení", true, std::nullopt),
                      MenuItem::create("later", "Brzy", false, "Ctrl+Shift+B"),
                      MenuItem::create("quit", "Konec", true, std::nullopt)}) {
      // A menu item or menu that cannot be built fails the setup, and so the run.
      if (!item) return fail(item.error());
      items.push_back(std::move(*item));
    }
    auto menu = Menu::create(std::move(items));
    if (!menu) return fail(menu.error());
    TrayIcon tray;
    tray.icon = app.default_window_icon();
    tray.tooltip = "Halvoro — Alt+M pro diktování";
    tray.menu = std::move(*menu);
    // This runs on the event-loop thread. It records the item id under the mutex and wakes the
    // scenario, which is waiting on the same condition variable.
    tray.on_menu_event = [&](App&, const MenuEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event.id);
      clicked.notify_all();
    };
    return app.add_tray(std::move(tray));
  };
  auto status = run(
      [&](App&) {
        reports.wait("main", "ready");
        reports.wait("overlay", "ready");
        // The reader waits until both pages are ready, then reads the tray's item at this object
        // path.
        MenuReader reader("/org/ayatana/NotificationItem/halvoro");
        const auto items = reader.layout();
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].label, "Diktovat (Alt+M)");
        EXPECT_EQ(items[1].label, "Nastavení");
        EXPECT_EQ(items[2].label, "Brzy");
        EXPECT_FALSE(items[2].enabled);
        EXPECT_EQ(items[3].label, "Konec");
        EXPECT_TRUE(items[0].enabled && items[1].enabled && items[3].enabled);
        EXPECT_EQ(reader.property("org.kde.StatusNotifierItem", "Title"), "Halvoro — Alt+M pro diktování");
        const std::filesystem::path icon_dir = reader.property("org.kde.StatusNotifierItem", "IconThemePath");
        EXPECT_EQ(reader.property("org.kde.StatusNotifierItem", "IconName"), "halvoro");
        // The tray icon is written under the test's own cache directory, in Halvoro/tray, and
        // named by IconName.
        EXPECT_EQ(icon_dir, cache.path() / "Halvoro" / "tray");
        EXPECT_TRUE(std::filesystem::exists(icon_dir / "halvoro.png")) << icon_dir;

        // The scenario clicks "Nastavení" and waits up to 10 s for the callback. Exactly one
        // event, "settings", must arrive.
        reader.click(items[1].id);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(clicked.wait_for(lock, 10s, [&] { return !events.empty(); }));
        EXPECT_EQ(events, std::vector<std::string>{"settings"});
      },
      {}, setup);
  ASSERT_TRUE(status) << status.error();
}

TEST_F(Shell, ClosedWindowIsGoneAndExitCarriesItsStatus) {
  auto status = run([this](App& app) {
    reports.wait("main", "ready");
    const auto main = app.get_window("main");
    ASSERT_TRUE(main);
    // Shown first, so the close below acts on a visible window, as a user's would.
    ASSERT_TRUE(main->show());
    // As the user closes it: the window is destroyed, not hidden.
    on_main(app, [](App&) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        // Closes every toplevel titled "Halvoro", which is main's title.
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Halvoro") == 0)
          gtk_window_close(GTK_WINDOW(w->data));
      }
      g_list_free(windows);
      return true;
    });
    // The window is removed on the event loop, out of step with this thread, so the scenario polls
    // for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.get_window("main") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(app.get_window("main"));
    // A handle taken before the close still exists but now reports that its window is gone.
    EXPECT_EQ(main->show().error(), "window main not found");
    EXPECT_TRUE(app.get_window("overlay"));
    EXPECT_EQ(on_main(app, [](App& a) { return a.state<std::string>(); }), "managed state");
    // The fixture's exit(0) follows this call, and the run still ends with 7.
    app.exit(7);
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 7);
}

TEST_F(Shell, FailedSetupEndsTheRun) {
  // The extra setup fails, so the scenario must never run, and run returns the setup's error.
  auto status = run([](App&) { ADD_FAILURE() << "the scenario ran"; }, {},
                    [](App&) -> Status { return fail("cannot build the tray"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cannot build the tray");
}

TEST_F(Shell, NoDisplayIsAnError) {
  // An open display cannot be swapped for a broken one in the same process, so the test is
  // skipped.
  if (gdk_display_get_default() != nullptr)
    GTEST_SKIP() << "the toolkit already has a display in this process";
  const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  // A display number that has no server behind it.
  setenv("DISPLAY", ":9999", 1);
  auto status = run([](App&) {});
  // DISPLAY is restored before the assertions, which may return early.
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cannot open the display :9999");
}

TEST_F(Shell, ScreenshotOfBothWindows) {
  const std::filesystem::path shot = artifacts() / "windows.png";
  // The old file is removed so that the check at the end proves this run wrote a new one.
  std::filesystem::remove(shot);
  auto status = run([&](App& app) {
    reports.wait("main", "ready");
    reports.wait("overlay", "ready");
    // A compositing manager gives the overlay its transparency, as on a desktop.
    struct Compositor {
      GPid pid = 0;
      // Kills and reaps the compositor on every way out of the scenario, including a failed ASSERT
      // that returns early.
      ~Compositor() {
        if (pid == 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
      }
    } compositor;
    gchar* argv[] = {const_cast<gchar*>("xcompmgr"), nullptr};
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the destructor's waitpid to reap.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &compositor.pid, nullptr));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(app.get_window("overlay")->show());
    ASSERT_TRUE(app.get_window("main")->show());
    ASSERT_TRUE(app.get_window("main")->set_focus());
    // Gives the windows time to be mapped and painted before their position is read and the screen
    // is captured.
    std::this_thread::sleep_for(1500ms);
    const auto [x, y, visible] = on_main(app, [](App& a) {
      int x = -1, y = -1;
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Halvoro") == 0)
          gtk_window_get_position(GTK_WINDOW(w->data), &x, &y);
      }
      g_list_free(windows);
      return std::tuple(x, y, *a.get_window("main")->is_visible() && *a.get_window("overlay")->is_visible());
    });
    EXPECT_TRUE(visible);
    // "main" is centred on the 1280 x 800 test screen.
    EXPECT_NEAR(x, (1280 - 420) / 2, 2);
    EXPECT_NEAR(y, (800 - 560) / 2, 2);
    // The whole root window is captured into the artifacts directory with ImageMagick's import.
    const std::string command = "import -window root '" + shot.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace halvoro::shell
