/*
 * Registers the built-in plugins' commands with the app's router. Each plugin's setup adds
 * handlers that read arguments from the Invocation, call the class doing the work and answer with
 * its result. Dialog and HTTP commands may answer later, so they keep a copy of the Invocation
 * until the response arrives. The resource table and the scope of picked files are passed in from
 * outside, which lets plugins share them.
 */
#include "platform/plugins.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/http.hpp"
#include "platform/store.hpp"

namespace corvane::platform {
namespace {

// A missing key, a wrong type and an empty string all give "", so callers treat these cases alike.
std::string string_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
}

class Opener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  void setup(App& app, const Json&) override {
    app.router().add_command("plugin:opener|open_url", [](const Invocation& c) {
      const std::string url = string_arg(c.args(), "url");
      if (url.empty()) return c.reject("invalid args: url must be a string");
      // A call without a scope is refused, not treated as unrestricted.
      if (!c.scope() || !c.scope()->permits(url)) return c.reject("url not allowed on the configured scope: " + url);
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string why = err ? err->message : "unknown error";
        // The message has been copied into why by now, so the error can be freed; g_clear_error
        // also accepts an err that stayed null.
        g_clear_error(&err);
        return c.reject("cannot open " + url + ": " + why);
      }
      c.resolve(nullptr);
    });
  }
};

class Store final : public Plugin {
 public:
  explicit Store(std::shared_ptr<ResourceTable> r) : resources_(std::move(r)) {}
  std::string name() const override { return "store"; }
  void setup(App& app, const Json&) override {
    auto dir = app.data_dir();
    // Without a data directory every store command fails with the reason.
    std::string why = dir ? "" : dir.error();
    if (dir) store_ = std::make_shared<StorePlugin>(*dir, resources_);
    // One wrapper serves all store commands through a member pointer. The lambda copies the shared
    // pointer and the reason, so it depends on neither this plugin object nor the locals of setup.
    auto add = [&](const char* cmd, PluginResult (StorePlugin::*fn)(const Json&)) {
      app.router().add_command(std::string("plugin:store|") + cmd, [s = store_, fn, why](const Invocation& c) {
        // s is null when there was no data directory.
        if (!s) return c.reject(why);
        c.answer(((*s).*fn)(c.args()));
      });
    };
    add("load", &StorePlugin::load);
    add("get", &StorePlugin::get);
    add("set", &StorePlugin::set);
    add("delete", &StorePlugin::remove);
    add("save", &StorePlugin::save);
    // Uses only the resource table, so it works even when the store could not be created.
    app.router().add_command("plugin:resources|close", [r = resources_](const Invocation& c) {
      auto rid = rid_arg(c.args());
      if (!rid) return c.reject(rid.error());
      if (!r->close(*rid)) return c.reject("resource id " + std::to_string(*rid) + " is invalid");
      c.resolve(nullptr);
    });
  }

 private:
  std::shared_ptr<ResourceTable> resources_;
  std::shared_ptr<StorePlugin> store_;
};

// A null result is fine for GTK: the dialog then opens without a parent.
GtkWindow* parent_window(App& app) { return app.gtk() ? gtk_application_get_active_window(app.gtk()) : nullptr; }

// Turns each entry of options.filters into a GTK filter; the extension "txt" becomes the pattern
// "*.txt". Entries of the wrong type are skipped without an error.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_arg(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes ownership of the filter, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Carries an open call from the moment the dialog is shown to the user's response. Allocated in
// Dialog::setup's chooser lambda and deleted by on_chooser_response.
struct PendingPick {
  Invocation call;
  std::shared_ptr<FsScope> picked;
  FsScope::Access access;
};

// Any response but accept, including closing the window, resolves with null: cancelling is a
// normal result, not an error.
void on_chooser_response(GtkDialog* d, int response, gpointer data) {
  auto* p = static_cast<PendingPick*>(data);
  char* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
  if (file) {
    // Allowed before the answer goes out, so the path is already in the scope when the caller
    // receives it and asks to read or write the file.
    p->picked->allow(file, p->access);
    p->call.resolve(std::string(file));
    g_free(file);
  } else {
    p->call.resolve(nullptr);
  }
  gtk_widget_destroy(GTK_WIDGET(d));
  delete p;
}

// Anything other than OK counts as "Cancel", so closing a box that has only an OK button also
// gives "Cancel". The heap copy of the call made for this dialog is freed here.
void on_message_response(GtkDialog* d, int response, gpointer data) {
  auto* call = static_cast<Invocation*>(data);
  call->resolve(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
  gtk_widget_destroy(GTK_WIDGET(d));
  delete call;
}

class Dialog final : public Plugin {
 public:
  explicit Dialog(std::shared_ptr<FsScope> picked) : picked_(std::move(picked)) {}
  std::string name() const override { return "dialog"; }
  void setup(App& app, const Json&) override {
    // The handlers keep this raw pointer, so the App must outlive the commands registered on its
    // router.
    App* a = &app;
    auto picked = picked_;
    auto chooser = [a, picked](const Invocation& c, bool save) {
      // Falls back to an empty object, so the lookups below need no further check of the
      // container.
      const Json options = c.args().is_object() && c.args().contains("options") && c.args()["options"].is_object()
                               ? c.args()["options"]
                               : Json::object();
      if (!save && (options.value("multiple", false) || options.value("directory", false)))
        return c.reject("only single files can be picked");
      std::string title = string_arg(options, "title");
      GtkWidget* dlg = gtk_file_chooser_dialog_new(
          title.c_str(), parent_window(*a), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
          "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      auto* fc = GTK_FILE_CHOOSER(dlg);
      add_filters(fc, options);
      if (save) {
        // GTK asks the user before accepting the name of an existing file.
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        std::string def = string_arg(options, "defaultPath");
        if (!def.empty()) {
          // Only the last path part is suggested: "/tmp/a/notes.txt" gives "notes.txt", and the
          // folder is not used.
          char* base = g_path_get_basename(def.c_str());
          gtk_file_chooser_set_current_name(fc, base);
          g_free(base);
        }
      }
      // The answer comes with the user's response; the call stays open till then.
      auto* pending = new PendingPick{c, picked, save ? FsScope::Access::Write : FsScope::Access::Read};
      // The signal does not own pending; its handler deletes it after answering.
      g_signal_connect(dlg, "response", G_CALLBACK(on_chooser_response), pending);
      gtk_widget_show(dlg);
    };
    app.router().add_command("plugin:dialog|open", [chooser](const Invocation& c) { chooser(c, false); });
    app.router().add_command("plugin:dialog|save", [chooser](const Invocation& c) { chooser(c, true); });
    app.router().add_command("plugin:dialog|message", [a](const Invocation& c) {
      std::string message = string_arg(c.args(), "message");
      std::string title = string_arg(c.args(), "title");
      bool ok_cancel = string_arg(c.args(), "buttons") == "OkCancel";
      // The text goes through "%s" so that percent signs in it are shown as they are and not read
      // as format directives.
      GtkWidget* dlg =
          gtk_message_dialog_new(parent_window(*a), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                 ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
      // This copy keeps the shared state alive; without it the call would end with the "ended
      // without an answer" error once the handler returned.
      g_signal_connect(dlg, "response", G_CALLBACK(on_message_response), new Invocation(c));
      gtk_widget_show(dlg);
    });
  }

 private:
  std::shared_ptr<FsScope> picked_;
};

class Fs final : public Plugin {
 public:
  explicit Fs(std::shared_ptr<FsScope> picked) : picked_(std::move(picked)), files_(*picked_) {}
  std::string name() const override { return "fs"; }
  void setup(App& app, const Json&) override {
    // Both handlers capture this, so the plugin object must stay alive as long as the router can
    // call them.
    app.router().add_command("plugin:fs|read_text_file", [this](const Invocation& c) {
      auto r = files_.read_text_file(c.args());
      if (!r) return c.reject(r.error());
      c.resolve_bytes(std::move(*r));
    });
    app.router().add_command("plugin:fs|write_text_file", [this](const Invocation& c) {
      // The body holds the text itself, so the path comes in a header instead of the arguments.
      if (!c.raw_body()) return c.reject("write_text_file takes the text as the request body");
      auto it = c.headers().find("path");
      if (it == c.headers().end()) return c.reject("missing path header");
      auto r = files_.write_text_file(it->second, c.body());
      if (!r) return c.reject(r.error());
      c.resolve(nullptr);
    });
  }

 private:
  // Must stay declared before files_, which is built from *picked_; members are initialised in
  // declaration order.
  std::shared_ptr<FsScope> picked_;
  FsPlugin files_;
};

class Http final : public Plugin {
 public:
  explicit Http(std::shared_ptr<ResourceTable> r) : resources_(std::move(r)) {}
  std::string name() const override { return "http"; }
  void setup(App& app, const Json& config) override {
    // The program configures nothing here; the real-window tests shorten
    // the timers through the plugin's configuration.
    HttpLimits limits;
    // Overrides a limit only when the key holds an unsigned number, so 250 sets 250 ms, while a
    // negative number or a string leaves the default.
    auto ms = [&](const char* key, std::chrono::milliseconds& into) {
      if (config.is_object() && config.contains(key) && config[key].is_number_unsigned())
        into = std::chrono::milliseconds(config[key].get<std::uint64_t>());
    };
    ms("headTimeoutMs", limits.head_timeout);
    ms("idleTimeoutMs", limits.idle_timeout);
    http_ = std::make_shared<HttpPlugin>(resources_, ProxySettings::from_environment(), std::move(limits));
    auto h = http_;
    // The only HTTP handler that passes the call's scope on; the others work from their arguments
    // alone.
    app.router().add_command("plugin:http|fetch",
                             [h](const Invocation& c) { c.answer(h->fetch(c.args(), c.scope())); });
    // The callback holds a copy of the call, which stays open until the result arrives. Dropping
    // the callback unused would release that copy, and with the last copy gone the call ends in an
    // error.
    app.router().add_command("plugin:http|fetch_send", [h](const Invocation& c) {
      h->fetch_send(c.args(), [c](PluginResult r) { c.answer(std::move(r)); });
    });
    app.router().add_command("plugin:http|fetch_read_body", [h](const Invocation& c) {
      h->fetch_read_body(c.args(), [c](Expected<Bytes, std::string> r) {
        if (!r) return c.reject(r.error());
        c.resolve_bytes(std::move(*r));
      });
    });
    app.router().add_command("plugin:http|fetch_cancel",
                             [h](const Invocation& c) { c.answer(h->fetch_cancel(c.args())); });
    app.router().add_command("plugin:http|fetch_cancel_body",
                             [h](const Invocation& c) { c.answer(h->fetch_cancel_body(c.args())); });
  }

 private:
  std::shared_ptr<ResourceTable> resources_;
  std::shared_ptr<HttpPlugin> http_;
};

}  // namespace

// The factories are the way in from outside, as the classes are local to this unit. Dialog picks
// are recorded in the FsScope given to dialog_plugin, so fs_plugin needs that same object to see
// them.
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> store_plugin(std::shared_ptr<ResourceTable> r) { return std::make_unique<Store>(std::move(r)); }
std::unique_ptr<Plugin> dialog_plugin(std::shared_ptr<FsScope> p) { return std::make_unique<Dialog>(std::move(p)); }
std::unique_ptr<Plugin> fs_plugin(std::shared_ptr<FsScope> p) { return std::make_unique<Fs>(std::move(p)); }
std::unique_ptr<Plugin> http_plugin(std::shared_ptr<ResourceTable> r) { return std::make_unique<Http>(std::move(r)); }

}  // namespace corvane::platform
