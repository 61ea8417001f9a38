// The baseline of the window benchmarks: a bare GTK window holding a WebKitGTK
// view that loads one static page from a custom scheme, whose script posts a
// message to native code at once and another when its page has been laid out
// and painted (two animation frames, the rule the wallet's page is measured
// by). Prints "first-command <ns since the epoch>" when the first arrives and
// "painted <ns since the epoch>" when the second does. Same web view settings
// as the wallet (software rendering).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title></head>"
    "<body><h1>Bare</h1><script>"
    "var post = function (m) { window.webkit.messageHandlers.bench.postMessage(m); };"
    "post('first-command');"
    "requestAnimationFrame(function () { requestAnimationFrame(function () { post('painted'); }); });"
    "</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(body);
}

void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char* what = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s %lld\n", what, static_cast<long long>(ns));
  std::fflush(stdout);
  g_free(what);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_main();
  return 0;
}
