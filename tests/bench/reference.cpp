// The floor of the resting figures: the toolkit alone doing what the program's two pages ask
// of it at rest. Two hidden GTK windows with one WebKit view each, both in one web process;
// one page asks a reply-capable message handler every 120 ms and gets an empty answer, the
// other page only sits there. Prints "ready" once both pages have loaded, and on SIGTERM or
// SIGINT the number of answered asks.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr const char* kPollingPage = R"(<!doctype html><html><body><script>
setInterval(() => { window.webkit.messageHandlers.bench.postMessage('poll').then(() => {}, () => {}); }, 120);
</script></body></html>)";
constexpr const char* kIdlePage = "<!doctype html><html><body><p>idle</p></body></html>";

struct Reference {
  GMainLoop* loop = nullptr;
  int loaded = 0;
  long answered = 0;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  ++static_cast<Reference*>(data)->answered;
  JSCValue* empty = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, empty);
  g_object_unref(empty);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* reference = static_cast<Reference*>(data);
  if (event == WEBKIT_LOAD_FINISHED && ++reference->loaded == 2) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// A hidden page keeps the rate of its timers.
WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
  return settings;
}

GtkWidget* window_with(WebKitWebView* view, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  return window;  // never shown
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "reference: cannot open the display\n");
    return 1;
  }
  Reference reference;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();

  WebKitUserContentManager* polling_content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(polling_content, "bench", nullptr);
  g_signal_connect(polling_content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                   &reference);
  WebKitSettings* settings = page_settings();
  auto* polling = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               polling_content, "settings", settings, nullptr));
  WebKitUserContentManager* idle_content = webkit_user_content_manager_new();
  auto* idle = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", polling, "user-content-manager",
                                            idle_content, "settings", settings, nullptr));
  g_object_unref(polling_content);
  g_object_unref(idle_content);
  g_object_unref(settings);

  GtkWidget* polling_window = window_with(polling, 220, 72);
  GtkWidget* idle_window = window_with(idle, 420, 560);
  for (WebKitWebView* view : {polling, idle})
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &reference);
  webkit_web_view_load_html(polling, kPollingPage, "about:blank");
  webkit_web_view_load_html(idle, kIdlePage, "about:blank");

  reference.loop = g_main_loop_new(nullptr, FALSE);
  const auto quit = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, reference.loop);
  g_unix_signal_add(SIGINT, quit, reference.loop);
  g_main_loop_run(reference.loop);
  std::printf("answered %ld\n", reference.answered);
  std::fflush(stdout);

  webkit_web_view_terminate_web_process(polling);
  gtk_widget_destroy(idle_window);
  gtk_widget_destroy(polling_window);
  g_main_loop_unref(reference.loop);
  g_object_unref(context);
  return 0;
}
