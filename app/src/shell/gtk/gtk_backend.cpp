// The GTK 3 + WebKitGTK backend: the context's windows, one web view each, the halvoro://
// scheme serving the embedded pages, the invoke bridge, the tray and the main loop, which
// SIGTERM, SIGINT and SIGHUP end as the program's own quit does, and a lost display or
// session bus with status 1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
// Xlib's macro would hide halvoro::Status; the declarations that use it are read.
#undef Status

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_platform.hpp"

#include "shell/app_core.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/page_reload.hpp"
#include "shell/resources.hpp"

namespace halvoro::shell {
namespace {

constexpr const char* kScheme = "halvoro";
constexpr const char* kMessageHandler = "shell";

bool is_page_uri(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri.rfind(prefix, 0) == 0 || uri == kPageOrigin;
}

// Who hears of a lost display: the hook of the latest run, kept apart from its core, as the
// loss may be met on any thread at any time.
std::mutex display_lost_mutex;
std::function<void(Connection, std::string_view)> display_lost_hook;

// Xlib calls this when an X connection of the process breaks (the server went away): GDK's
// and those of the platform's threads (shortcut, clipboard) alike. No call on the connection
// can be made any more, and Xlib ends the process when this returns: the first thread to
// meet the loss tells the hook and ends the process, any other waits for that end.
int on_display_lost(Display* display) {
  static std::atomic<bool> met{false};
  if (met.exchange(true)) {
    for (;;) ::pause();
  }
  {
    std::lock_guard<std::mutex> lock(display_lost_mutex);
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    if (display_lost_hook) display_lost_hook(Connection::display, name != nullptr ? name : "");
  }
  std::fflush(stderr);
  std::_Exit(1);
}

class GtkBackend;

struct WindowRecord {
  GtkBackend* backend;
  std::string label;
  const WindowConfig* config = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_ended = false;  // the view's web process ended unexpectedly; a reload is due
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(AppCore& core) : core_(core), main_thread_(std::this_thread::get_id()) {}
  ~GtkBackend() override { teardown(); }

  // Ends the loop at SIGTERM, SIGINT and SIGHUP as App::exit(0) does, and at the loss of the
  // session bus with status 1.
  void watch_ends();
  Status build();
  int loop();
  void teardown();

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void post(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  Status show_window(std::string_view label) override {
    WindowRecord* w = find(label);
    if (w == nullptr) return missing(label);
    gtk_widget_show(w->window);
    return {};
  }

  Status hide_window(std::string_view label) override {
    WindowRecord* w = find(label);
    if (w == nullptr) return missing(label);
    gtk_widget_hide(w->window);
    return {};
  }

  Status focus_window(std::string_view label) override {
    WindowRecord* w = find(label);
    if (w == nullptr) return missing(label);
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  }

  Result<bool> is_window_visible(std::string_view label) override {
    WindowRecord* w = find(label);
    if (w == nullptr) return missing(label);
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  }

  Result<std::string> window_title(std::string_view label) override {
    WindowRecord* w = find(label);
    if (w == nullptr) return missing(label);
    const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(title != nullptr ? title : "");
  }

  void run_script(std::string_view label, const std::string& script) override {
    if (WindowRecord* w = find(label))
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Status add_tray(TrayIcon tray) override {
    auto made = gtk::Tray::create(core_.app, std::move(tray));
    if (!made) return fail(made.error());
    trays_.push_back(std::move(*made));
    return {};
  }

  void quit(int status) override {
    if (quit_requested_) return;  // the first request's status counts
    exit_status_ = status;
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

 private:
  static Error missing(std::string_view label) { return fail("window " + std::string(label) + " not found"); }

  WindowRecord* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }

  Status create_window(const WindowConfig& config);
  WebKitWebView* new_view(WindowRecord& record, WebKitUserContentManager* content, WebKitSettings* settings);
  static gboolean restore_pages(gpointer data);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_end_signal(gpointer data);
  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data);

  AppCore& core_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<WindowRecord>> windows_;
  std::vector<std::unique_ptr<gtk::Tray>> trays_;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> signal_sources_;
  GDBusConnection* bus_ = nullptr;  // the shared session bus connection, watched for its end
  gulong bus_closed_handler_ = 0;
  guint restore_source_ = 0;    // the pending reload of the pages whose process ended
  gint64 pages_loaded_ = 0;     // monotonic time of the pages' last (re)load
  unsigned ends_in_a_row_ = 0;  // process ends since the pages last settled (reload_after_end)
  int exit_status_ = 0;
  bool quit_requested_ = false;
};

void GtkBackend::watch_ends() {
  // Delivered by the loop: a signal that comes while a command holds it counts once the
  // command is done.
  for (const int signum : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(signum, &GtkBackend::on_end_signal, this));

  // The tray lives on the session bus (without it, nothing to watch). GDBus would end the
  // process with SIGTERM when the bus goes away, which would pass for a request to end.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    bus_closed_handler_ = g_signal_connect(bus_, "closed", G_CALLBACK(&GtkBackend::on_bus_closed), this);
  }
}

gboolean GtkBackend::on_end_signal(gpointer data) {
  static_cast<GtkBackend*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->core_.connection_lost_hook) self->core_.connection_lost_hook(Connection::session_bus, "");
  for (const auto& tray : self->trays_) tray->bus_lost();
  self->quit(1);
}

Status GtkBackend::build() {
  const Context& context = core_.context;
  if (context.default_window_icon) {
    if (GdkPixbuf* icon = gtk::pixbuf_from_png(context.default_window_icon->png)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }

  // Nothing of the pages is kept on disk: they hold no data of their own.
  web_context_ = webkit_web_context_new_ephemeral();
  // Two local pages that never navigate: no page or memory cache worth keeping.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkBackend::on_scheme_request, this,
                                         nullptr);
  // A secure context, so the pages get the APIs that require one; not "local", which
  // would break same-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        kScheme);

  for (const WindowConfig& config : context.windows) {
    if (auto made = create_window(config); !made) return made;
  }
  pages_loaded_ = g_get_monotonic_time();
  return {};
}

Status GtkBackend::create_window(const WindowConfig& config) {
  auto record = std::make_unique<WindowRecord>();
  record->backend = this;
  record->label = config.label;
  record->config = &config;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                              nullptr)) {
    g_object_unref(content);
    return fail("cannot register the invoke bridge");
  }
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&GtkBackend::on_message), record.get());
  if (core_.context.global_page_scripts) {
    const std::string glue(resources::glue_js);
    // The top frame only: a frame inside a page gets no bridge interface.
    WebKitUserScript* script =
        webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The hidden "main" page runs the dictation flow: its timers must keep their rate.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages draw a few boxes and no canvas, video or 3D: painting them in software keeps
  // the GL surfaces and compositor threads out of the web process (about 8 MiB at rest).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  record->view = new_view(*record, content, settings);
  g_object_unref(content);
  g_object_unref(settings);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  record->window = GTK_WIDGET(window);
  gtk_window_set_default_size(window, config.width, config.height);
  if (!config.resizable) gtk_window_set_resizable(window, FALSE);
  if (config.title) gtk_window_set_title(window, config.title->c_str());
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_accept_focus(window, config.focusable);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(record->window)))
      gtk_widget_set_visual(record->window, rgba);
    gtk_widget_set_app_paintable(record->window, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  gtk_widget_show(GTK_WIDGET(record->view));
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), record.get());

  webkit_web_view_load_uri(record->view, page_url(config).c_str());
  if (config.visible) gtk_widget_show(record->window);
  core_.window_opened(config.label);
  windows_.push_back(std::move(record));
  return {};
}

// The pages share one web process: every view after the first is related to a view whose
// process still runs, and only the first one made without such a peer starts a process.
WebKitWebView* GtkBackend::new_view(WindowRecord& record, WebKitUserContentManager* content,
                                    WebKitSettings* settings) {
  WebKitWebView* peer = nullptr;
  for (const auto& w : windows_) {
    if (w.get() != &record && w->view != nullptr && !w->page_ended) {
      peer = w->view;
      break;
    }
  }
  // Each view keeps its own content manager, so the bridge knows which window calls.
  auto* view = WEBKIT_WEB_VIEW(peer != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer,
                                                              "user-content-manager", content, "settings",
                                                              settings, nullptr)
                                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                              "user-content-manager", content, "settings",
                                                              settings, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), &record);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), &record);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), &record);
  // A window that cannot be resized takes its content's size.
  if (!record.config->resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), record.config->width, record.config->height);
  if (record.config->transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

int GtkBackend::loop() {
  if (!quit_requested_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  return exit_status_;
}

void GtkBackend::teardown() {
  for (const guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  if (bus_ != nullptr) {
    g_signal_handler_disconnect(bus_, bus_closed_handler_);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  if (restore_source_ != 0) g_source_remove(restore_source_);
  restore_source_ = 0;
  trays_.clear();
  // The pages' processes end now rather than whenever they notice.
  for (const auto& w : windows_) webkit_web_view_terminate_web_process(w->view);
  while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);  // on_destroy drops the record
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<ServedPage> page = is_page_uri(uri != nullptr ? uri : "")
                                ? serve_page(self->core_.context, path != nullptr ? path : "")
                                : Result<ServedPage>(fail("only halvoro://localhost/ is served"));
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (!page->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", page->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  GtkBackend* self = record->backend;
  const std::string label = record->label;  // the command may close the window
  // The signal names neither the frame nor the origin of the sender: the view's current
  // address must be the window's own page, and the glue lives in the top frame only.
  const char* uri = webkit_web_view_get_uri(record->view);
  const ExecutionContext context =
      uri != nullptr ? page_context(self->core_.context, label, uri) : ExecutionContext::remote;

  Reply answer;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    self->core_.handle_invoke(label, context, text, answer);
    g_free(text);
  } else {
    answer.reject("invalid invoke message");
  }
  JSCValue* result =
      answer.ok() ? jsc_value_new_from_json(jsc_value_get_context(value), answer.text().c_str()) : nullptr;
  if (result != nullptr) {
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else if (answer.ok()) {
    webkit_script_message_reply_return_error_message(reply, "the command's answer could not be read");
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.text().c_str());
  }
  return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The pages stay the embedded ones: anything else is refused.
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) record->backend->core_.page_loading(record->label);
}

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  GtkBackend* self = record->backend;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    self->core_.page_loading(record->label);
    return;
  }
  std::fprintf(stderr, "shell: the page of the window %s ended unexpectedly\n", record->label.c_str());
  record->page_ended = true;
  // The pages run work the program depends on: they always come back, later when their
  // process keeps ending. Every page of the shared process reports its end in turn, before
  // the reload that takes them together: the first report counts the end and schedules it.
  if (self->restore_source_ == 0) {
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::microseconds(g_get_monotonic_time() - self->pages_loaded_));
    const PageReload reload = reload_after_end(self->ends_in_a_row_, ran);
    self->ends_in_a_row_ = reload.ends_in_a_row;
    const auto delay = static_cast<guint>(reload.delay.count());
    self->restore_source_ = delay == 0 ? g_idle_add(&GtkBackend::restore_pages, self)
                                       : g_timeout_add(delay, &GtkBackend::restore_pages, self);
    if (delay == 0) std::fprintf(stderr, "shell: the pages load again at once\n");
    else std::fprintf(stderr, "shell: the pages load again in %u ms\n", delay);
  }
  self->core_.page_ended(record->label);
}

// A reload would start one process per page, so each page whose process ended gets a new view
// in its window, related to the first new one.
gboolean GtkBackend::restore_pages(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  self->restore_source_ = 0;
  self->pages_loaded_ = g_get_monotonic_time();
  for (const auto& w : self->windows_) {
    if (!w->page_ended) continue;
    WebKitWebView* old = w->view;
    WebKitUserContentManager* content = WEBKIT_USER_CONTENT_MANAGER(
        g_object_ref(webkit_web_view_get_user_content_manager(old)));  // keeps the bridge's handler
    WebKitSettings* settings = WEBKIT_SETTINGS(g_object_ref(webkit_web_view_get_settings(old)));
    g_signal_handlers_disconnect_by_data(old, w.get());
    w->view = self->new_view(*w, content, settings);
    w->page_ended = false;
    g_object_unref(content);
    g_object_unref(settings);
    gtk_container_remove(GTK_CONTAINER(w->window), GTK_WIDGET(old));  // the window held its only reference
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    webkit_web_view_load_uri(w->view, page_url(*w->config).c_str());
  }
  return G_SOURCE_REMOVE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  GtkBackend* self = record->backend;
  // The view may outlive its window for a moment; no signal of it may reach the record then.
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(record->view), record);
  self->core_.window_closed(record->label);
  std::erase_if(self->windows_, [&](const std::unique_ptr<WindowRecord>& w) { return w.get() == record; });
}

}  // namespace

Result<int> gtk_platform(AppCore& core) {
  static bool gtk_ready = false;
  if (!gtk_ready) {
    const std::string prgname =
        core.context.package.package_name.empty() ? "halvoro" : core.context.package.package_name;
    g_set_prgname(prgname.c_str());
    if (!core.context.product_name.empty()) g_set_application_name(core.context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return fail(std::string("cannot open the display") +
                  (display != nullptr ? std::string(" ") + display : ""));
    }
    // GDK has put in a handler of its own, which ends the process without a word.
    XSetIOErrorHandler(on_display_lost);
    gtk_ready = true;
  }
  {
    std::lock_guard<std::mutex> lock(display_lost_mutex);
    display_lost_hook = core.connection_lost_hook;
  }

  auto owned = std::make_unique<GtkBackend>(core);
  GtkBackend* backend = owned.get();
  core.backend = std::move(owned);
  backend->watch_ends();
  if (auto built = backend->build(); !built) {
    backend->teardown();
    return fail(built.error());
  }
  core.started = true;
  core.running = true;
  if (auto started = core.start(); !started) {
    core.running = false;
    backend->teardown();
    return fail(started.error());
  }
  const int status = backend->loop();
  core.running = false;
  backend->teardown();
  return status;
}

}  // namespace halvoro::shell
