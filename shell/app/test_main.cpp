// The program with the hooks of the real-window tests: it prints what the
// page reports and when the first command reaches native code. Only the
// test build has this entry; the shipped program never installs the hooks.
//
//   CORVANE_TEST_SCRIPT=file  a script run in the page when its document has
//                             loaded; it reports with
//                             window.webkit.messageHandlers.corvaneTest.postMessage(text)
//   CORVANE_TEST_HTTP_TIMEOUT_MS=n  the HTTP plugin's head and idle timers,
//                             short enough for a test to outwait them
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/app.hpp"
#include "shell/run.hpp"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::shell::prepare_process();
  corvane::platform::TestObserver obs;
  if (const char* ms = std::getenv("CORVANE_TEST_HTTP_TIMEOUT_MS")) {
    auto value = std::strtoull(ms, nullptr, 10);
    obs.configure_context = [value](corvane::platform::AppContext& ctx) {
      ctx.plugin_config["http"] = {{"headTimeoutMs", value}, {"idleTimeoutMs", value}};
    };
  }
  obs.configure_view = [](WebKitWebView* view, WebKitUserContentManager* ucm) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    const char* file = std::getenv("CORVANE_TEST_SCRIPT");
    if (!file) return;
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    WebKitUserScript* script = webkit_user_script_new(s.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::corvaneTest",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       say(std::string("page: ") + text);
                       g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "corvaneTest");
  };
  obs.on_command = [seen = false](const std::string& cmd) mutable {
    if (seen) return;
    seen = true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    say("first-command " + std::to_string(ns) + " " + cmd);
  };
  obs.on_load_finished = [](const std::string& uri) { say("load-finished " + uri); };
  corvane::platform::set_test_observer(std::move(obs));
  corvane::shell::run(argc, argv);
}
