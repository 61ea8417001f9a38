#include "platform/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bridge_script.hpp"
#include "core/random.hpp"
#include "platform/scheme.hpp"
#include "platform/store.hpp"
#include "platform/z85.hpp"

namespace corvane::platform {
namespace {

TestObserver g_observer;
constexpr std::size_t kMaxBody = 64u << 20;

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct GFreeStr {
  void operator()(gchar* p) const { g_free(p); }
};

// Finishes a scheme request with a body and headers. Takes ownership of
// nothing; the request stays referenced by the caller.
void finish(WebKitURISchemeRequest* req, unsigned status, const std::string& content_type, Bytes body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* data = new Bytes(std::move(body));
  GBytes* gb = g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Headers request_headers(WebKitURISchemeRequest* req) {
  Headers out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return out;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer user) {
        auto* m = static_cast<Headers*>(user);
        (*m)[lower(name)] = value;
      },
      &out);
  return out;
}

std::optional<Bytes> request_body(WebKitURISchemeRequest* req) {
  Bytes out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return out;
  std::uint8_t buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxBody) {
      g_object_unref(in);
      return std::nullopt;
    }
  }
  g_object_unref(in);
  return out;
}

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string app_root() { return std::string(kAppOrigin) + "/"; }

}  // namespace

[[noreturn]] void fatal(const std::string& message, const std::string& error) {
  std::fprintf(stderr, "%s%s%s\n", message.c_str(), error.empty() ? "" : ": ", error.c_str());
  std::fflush(stderr);
  std::abort();
}

void set_test_observer(TestObserver observer) { g_observer = std::move(observer); }

struct App::Window {
  App* app;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

Builder::Builder() {
  std::array<std::uint8_t, 16> raw{};
  os_random(raw.data(), raw.size());
  invoke_key_ = *z85_encode(raw);
  secure_wipe(raw.data(), raw.size());
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  for (auto& p : plugins_)
    if (!plugin->name().empty() && p->name() == plugin->name()) {
      p = std::move(plugin);
      return *this;
    }
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(AppHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

void Builder::run(AppContext context, int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) fatal("Failed to initialize gtk backend!");
  if (g_observer.configure_context) g_observer.configure_context(context);
  // The application lives until the process ends.
  auto* app = new App(*this, std::move(context), argc, argv);
  for (auto& p : plugins_) {
    const std::string name = p->name();
    Json config = Json::object();
    if (!name.empty() && app->ctx_.plugin_config.contains(name)) config = app->ctx_.plugin_config[name];
    p->setup(*app, config);
  }
  // The web process takes the longest to start: it starts before whatever
  // else can wait (the session bus, the window), beside them.
  app->load_pages();
  for (auto& p : plugins_) p->pages_loading(*app);
  int status = g_application_run(G_APPLICATION(app->gtk_), argc, argv);
  std::exit(status);
}

App::App(Builder& builder, AppContext ctx, int argc, char** argv)
    : ctx_(std::move(ctx)),
      invoke_key_(builder.invoke_key_),
      router_(&ctx_.grants),
      state_(builder.state_),
      argc_(argc),
      argv_(argv) {
  router_.set_app_handler(builder.handler_);
  gtk_ = gtk_application_new(ctx_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!gtk_) fatal("error while running the Corvane wallet", "the application object could not be created");
  g_signal_connect(gtk_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmd, gpointer user) -> int {
                     auto* self = static_cast<App*>(user);
                     if (!g_application_command_line_get_is_remote(cmd)) {
                       if (!self->started_) {
                         self->started_ = true;
                         self->create_windows();
                       }
                       return 0;
                     }
                     int n = 0;
                     gchar** args = g_application_command_line_get_arguments(cmd, &n);
                     std::vector<std::string> list;
                     for (int i = 0; i < n; ++i) list.emplace_back(args[i]);
                     g_strfreev(args);
                     const gchar* cwd = g_application_command_line_get_cwd(cmd);
                     self->notify_second_launch(list, cwd ? cwd : "");
                     return 0;
                   }),
                   this);

  // Core services: application information and events.
  router_.add_command("plugin:app|version", [this](const Invocation& c) { c.resolve(ctx_.version); });
  router_.add_command("plugin:app|name", [this](const Invocation& c) { c.resolve(ctx_.product_name); });
  router_.add_command("plugin:app|identifier", [this](const Invocation& c) { c.resolve(ctx_.identifier); });
  router_.add_command("plugin:app|framework_version",
                      [](const Invocation& c) { c.resolve(std::string(CORVANE_FRAMEWORK_VERSION)); });
  router_.add_command("plugin:app|supports_multiple_windows", [](const Invocation& c) { c.resolve(false); });
  router_.add_command("plugin:event|listen", [this](const Invocation& c) {
    const Json& a = c.args();
    if (!a.contains("event") || !a["event"].is_string() || !Events::valid_name(a["event"].get<std::string>()))
      return c.reject("invalid args `event` for command `listen`: expected a valid event name");
    if (!a.contains("handler") || !a["handler"].is_number_unsigned())
      return c.reject("invalid args `handler` for command `listen`: expected a callback id");
    auto id = events_.listen(a["event"].get<std::string>(), c.origin().window_label, a["handler"].get<std::uint32_t>());
    c.resolve(id);
  });
  router_.add_command("plugin:event|unlisten", [this](const Invocation& c) {
    const Json& a = c.args();
    if (!a.contains("event") || !a["event"].is_string())
      return c.reject("invalid args `event` for command `unlisten`: expected a string");
    if (!a.contains("eventId") || !a["eventId"].is_number_unsigned())
      return c.reject("invalid args `eventId` for command `unlisten`: expected an event id");
    events_.unlisten(a["event"].get<std::string>(), a["eventId"].get<std::uint32_t>());
    c.resolve(nullptr);
  });
  auto emit_cmd = [this](const Invocation& c) {
    const Json& a = c.args();
    if (!a.contains("event") || !a["event"].is_string() || !Events::valid_name(a["event"].get<std::string>()))
      return c.reject("invalid args `event` for command `emit`: expected a valid event name");
    emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : Json());
    c.resolve(nullptr);
  };
  router_.add_command("plugin:event|emit", emit_cmd);
  router_.add_command("plugin:event|emit_to", emit_cmd);
}

Expected<std::filesystem::path, std::string> App::data_dir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return Unexpected(std::string("unknown path"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / ctx_.identifier;
}

void App::add_page_script(std::string source) { page_scripts_.push_back(std::move(source)); }

void App::on_second_launch(std::function<void(const std::vector<std::string>&, const std::string&)> fn) {
  second_launch_.push_back(std::move(fn));
}

void App::notify_second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  for (auto& fn : second_launch_) fn(args, cwd);
}

void App::run_on_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void App::emit(const std::string& event, const Json& payload) {
  auto listeners = events_.listeners_of(event);
  std::string payload_text = json_text(payload);
  std::string event_text = json_text(event);
  run_on_main([this, listeners, payload_text, event_text] {
    for (const auto& l : listeners) {
      for (auto& w : windows_) {
        if (w->label != l.window || !w->view) continue;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || std::string(uri).rfind(app_root(), 0) != 0) continue;
        std::string js = "window.__CORVANE_IPC__.runCallback(" + std::to_string(l.handler) + ",{event:" + event_text +
                         ",id:" + std::to_string(l.id) + ",payload:" + payload_text + "});";
        webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    }
  });
}

std::string App::bridge_script() const {
  return platform::bridge_script(invoke_key_, ctx_.isolation.scheme, kIpcScheme);
}

void App::load_pages() {
  // One web context for the app: it carries the schemes and the storage.
  // The data folder and the web view's folders in it are private before
  // the web view writes anything there; without them the web view keeps
  // nothing on disk.
  std::string data, cache;
  if (auto d = data_dir(); d && make_private_dir(*d) && make_private_dir(*d / "webview")) {
    data = (*d / "webview").string();
    // The hosted signer's folder, made private here before the signer ever
    // writes its records into it.
    (void)make_private_dir(*d / "hosted-signer");
  }
  const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg_cache && xdg_cache[0] == '/')
    cache = std::string(xdg_cache) + "/" + ctx_.identifier;
  else if (home && home[0] == '/')
    cache = std::string(home) + "/.cache/" + ctx_.identifier;
  if (!cache.empty() && !make_private_dir(cache)) cache.clear();
  WebKitWebsiteDataManager* manager =
      data.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     cache.empty() ? nullptr : cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  for (const std::string& scheme : {std::string(kAppScheme), std::string(kIpcScheme), ctx_.isolation.scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(
      web, kAppScheme, [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_app_scheme(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web, ctx_.isolation.scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_isolation_scheme(r); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      web, kIpcScheme, [](WebKitURISchemeRequest* r, gpointer self) { static_cast<App*>(self)->serve_ipc(r); }, this,
      nullptr);

  for (const auto& wc : ctx_.windows) {
    auto w = std::make_unique<Window>();
    w->app = this;
    w->label = wc.label;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string allow = app_root() + "*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    auto add_script = [&](const std::string& src) {
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    };
    if (ctx_.freeze_prototype) add_script(freeze_script());
    add_script(bridge_script());
    for (const auto& s : page_scripts_) add_script(s);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The pages are plain documents: software rendering draws them as fast
    // and spares the GL set-up of the web process (about 85 MB resident).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                           "settings", settings, nullptr));
    // Held here until its window takes it in.
    g_object_ref_sink(w->view);
    g_object_unref(settings);
    if (g_observer.configure_view) g_observer.configure_view(w->view, ucm);
    g_object_unref(ucm);
    g_object_set_data(G_OBJECT(w->view), "corvane-window", w.get());

    // Only the app's own pages in the top frame, only the isolation frame
    // below it, and no new windows.
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       auto* app = static_cast<App*>(self);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                       std::string u = uri ? uri : "";
                       bool ok = u.rfind(app_root(), 0) == 0 ||
                                 u.rfind(app->ctx_.isolation.scheme + "://localhost/", 0) == 0 || u == "about:blank";
                       if (ok)
                         webkit_policy_decision_use(d);
                       else
                         webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer self) {
                       auto* app = static_cast<App*>(self);
                       auto* win = static_cast<Window*>(g_object_get_data(G_OBJECT(v), "corvane-window"));
                       if (ev == WEBKIT_LOAD_COMMITTED && win) app->events_.forget_window(win->label);
                       if (ev == WEBKIT_LOAD_FINISHED && g_observer.on_load_finished) {
                         const char* uri = webkit_web_view_get_uri(v);
                         g_observer.on_load_finished(uri ? uri : "");
                       }
                     }),
                     this);
    std::string url = wc.url;
    if (!url.empty() && url[0] == '/') url.erase(0, 1);
    webkit_web_view_load_uri(w->view, (app_root() + url).c_str());
    windows_.push_back(std::move(w));
  }
  g_object_unref(web);
}

void App::create_windows() {
  for (std::size_t i = 0; i < windows_.size() && i < ctx_.windows.size(); ++i) {
    const WindowConfig& wc = ctx_.windows[i];
    Window& w = *windows_[i];
    w.window = gtk_application_window_new(gtk_);
    gtk_window_set_title(GTK_WINDOW(w.window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), wc.width, wc.height);
    GdkGeometry geo{};
    geo.min_width = wc.min_width;
    geo.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (ctx_.icon.width > 0 &&
        ctx_.icon.rgba.size() == static_cast<std::size_t>(ctx_.icon.width * ctx_.icon.height * 4)) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(ctx_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width,
                                               ctx_.icon.height, ctx_.icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(w.window), pb);
      g_object_unref(pb);
    }
    // The page's own quit (window.close(), Ctrl+Q) closes the window as its
    // close button does, through the same shutdown.
    g_signal_connect(w.view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }),
                     w.window);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_object_unref(w.view);
    gtk_widget_show_all(w.window);
  }
}

namespace {

std::string scheme_path(WebKitURISchemeRequest* req) {
  const gchar* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p && *p ? p : "/";
  return path;
}

void serve_table(WebKitURISchemeRequest* req, const AssetTable* table, const Csp& csp,
                 const std::function<void(const std::string&, Bytes&)>& rewrite) {
  std::string path = scheme_path(req);
  SchemeAnswer a = answer_from_table(table, csp, path);
  if (a.status == 200 && rewrite) rewrite(path, a.body);
  finish(req, a.status, a.mime, std::move(a.body), a.headers);
}

}  // namespace

void App::serve_app_scheme(void* r) {
  auto* req = static_cast<WebKitURISchemeRequest*>(r);
  const gchar* uri = webkit_uri_scheme_request_get_uri(req);
  // Only the app's own host: anything else is not found, under the policy too.
  const bool own = uri && std::string(uri).rfind(app_root(), 0) == 0;
  serve_table(req, own ? ctx_.assets : nullptr, ctx_.csp, nullptr);
}

void App::serve_isolation_scheme(void* r) {
  auto* req = static_cast<WebKitURISchemeRequest*>(r);
  // The frame's page carries the per-start key in a meta element, outside
  // any script, so the script hashes fixed at build time still hold.
  serve_table(req, ctx_.isolation.table, ctx_.isolation.csp, [this](const std::string& path, Bytes& bytes) {
    if (path != "/index.html") return;
    static const std::string token = "__CORVANE_ISOLATION_KEY__";
    std::string text(bytes.begin(), bytes.end());
    auto pos = text.find(token);
    if (pos == std::string::npos) return;
    gchar* b64 = g_base64_encode(ctx_.isolation.key.bytes.data(), ctx_.isolation.key.bytes.size());
    text.replace(pos, token.size(), b64);
    secure_wipe(b64, std::strlen(b64));
    g_free(b64);
    secure_wipe(bytes.data(), bytes.size());
    bytes.assign(text.begin(), text.end());
    secure_wipe(text.data(), text.size());
  });
}

void App::serve_ipc(void* r) {
  auto* req = static_cast<WebKitURISchemeRequest*>(r);
  Headers headers = request_headers(req);
  const gchar* method_c = webkit_uri_scheme_request_get_http_method(req);
  std::string method = method_c ? method_c : "GET";
  auto origin_it = headers.find("origin");
  std::string origin = origin_it == headers.end() ? "" : origin_it->second;
  std::vector<std::pair<std::string, std::string>> cors;
  if (origin == kAppOrigin) {
    cors = {{"Access-Control-Allow-Origin", kAppOrigin}, {"Access-Control-Expose-Headers", "Content-Type"}};
  }
  if (method == "OPTIONS") {
    auto requested = headers.find("access-control-request-headers");
    cors.emplace_back("Access-Control-Allow-Methods", "POST");
    cors.emplace_back("Access-Control-Allow-Headers", requested == headers.end() ? "*" : requested->second);
    cors.emplace_back("Access-Control-Max-Age", "86400");
    finish(req, 200, "text/plain", {}, cors);
    return;
  }

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  auto* win = view ? static_cast<Window*>(g_object_get_data(G_OBJECT(view), "corvane-window")) : nullptr;
  const gchar* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  CallOrigin call_origin;
  call_origin.window_label = win ? win->label : "";
  call_origin.local_page = origin == kAppOrigin && view_uri && std::string(view_uri).rfind(app_root(), 0) == 0;

  g_object_ref(req);
  AnswerSink sink = [req, cors](Answer a) {
    App::run_on_main([req, cors, a = std::move(a)]() mutable {
      switch (a.kind) {
        case Answer::Kind::Value:
          finish(req, 200, "application/json", text_bytes(json_text(a.value)), cors);
          break;
        case Answer::Kind::JsonText:
          finish(req, 200, "application/json", text_bytes(a.text), cors);
          break;
        case Answer::Kind::Bytes:
          finish(req, 200, "application/octet-stream", std::move(a.bytes), cors);
          break;
        case Answer::Kind::Error:
          finish(req, 400, "application/json", text_bytes(json_text(a.value)), cors);
          break;
      }
      g_object_unref(req);
    });
  };
  if (!call_origin.local_page) {
    Invocation(std::string(), Json::object(), {}, false, {}, call_origin, sink)
        .reject("the command bridge answers only the app's own pages");
    return;
  }

  IpcRequest ipc;
  ipc.method = method;
  ipc.path = scheme_path(req);
  ipc.headers = std::move(headers);
  auto body = request_body(req);
  if (!body) {
    Invocation(std::string(), Json::object(), {}, false, {}, call_origin, sink)
        .reject("the command's body could not be read");
    return;
  }
  ipc.body = std::move(*body);
  auto decoded = decode_ipc_request(ipc, invoke_key_, ctx_.isolation.key.bytes);
  if (!decoded) {
    Invocation(std::string(), Json::object(), {}, false, {}, call_origin, sink).reject(decoded.error());
    return;
  }
  if (g_observer.on_command) g_observer.on_command(decoded->command);
  Invocation call(std::move(decoded->command), std::move(decoded->args), std::move(decoded->body), decoded->raw_body,
                  std::move(decoded->headers), call_origin, sink);
  call.set_app(this);
  router_.dispatch(call);
}

}  // namespace corvane::platform
