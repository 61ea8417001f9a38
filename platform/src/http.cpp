#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::platform {
namespace {

Unexpected<std::string> fail(std::string text) { return Unexpected(std::move(text)); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_once() { static CurlGlobal g; }

// Reads are handed out in pieces of at most this size; the transfer pauses
// while more than kHighWater bytes wait for the page.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kHighWater = 4 << 20;

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool is_token(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

namespace {

// The URL as curl will send it (normalised, relative references resolved
// against `base` when one is given).
Expected<std::string, std::string> normalise(const std::string& text, const std::string& base = {}) {
  curl_once();
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  char* out = nullptr;
  bool ok = (base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
            curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK;
  std::string result = ok ? out : "";
  if (out) curl_free(out);
  curl_url_cleanup(u);
  if (!ok) return fail("invalid url: " + text);
  return result;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_url(a), pb = parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  auto env = [](const char* upper, const char* low) {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(low);
    return std::string(v ? v : "");
  };
  ProxySettings p;
  p.http = env("HTTP_PROXY", "http_proxy");
  p.https = env("HTTPS_PROXY", "https_proxy");
  p.all = env("ALL_PROXY", "all_proxy");
  p.no_proxy = env("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxySettings::for_scheme(std::string_view scheme) const {
  const std::string& specific = scheme == "https" ? https : http;
  return specific.empty() ? all : specific;
}

// One request: its hops (redirects), its response head and its body queue.
struct Transfer : Resource, std::enable_shared_from_this<Transfer> {
  // Fixed at fetch time.
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  int max_redirects = 20;
  long connect_timeout_ms = 0;

  std::weak_ptr<HttpPlugin::Engine> engine;
  const CommandScope* scope = nullptr;  // lives in the application context

  std::mutex mu;
  std::string url;
  bool started = false, head_done = false, finished = false, cancelled = false;
  std::string error;
  int redirects = 0;
  // Current hop's head.
  long status = 0;
  std::string status_text;
  Json response_headers = Json::array();
  std::string location;
  bool redirecting = false;
  std::string redirect_error;
  // Body.
  std::deque<Bytes> queue;
  std::size_t queued = 0;
  bool paused = false;
  std::uint32_t request_rid = 0;
  std::uint32_t body_rid = 0;
  JsonReply send_reply;
  BytesReply read_reply;

  // Worker-thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  void close() override;
};

namespace {
void retire(ResourceTable& table, Transfer& t);
}  // namespace

struct HttpPlugin::Engine : std::enable_shared_from_this<HttpPlugin::Engine> {
  CURLM* multi = nullptr;
  std::thread worker;
  std::mutex mu;
  std::vector<std::function<void()>> commands;
  std::atomic<bool> stopping{false};
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::shared_ptr<ResourceTable> resources;
  ProxySettings proxies;

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      commands.push_back(std::move(f));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    while (!stopping) {
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        todo.swap(commands);
      }
      for (auto& f : todo) f();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) done(m->easy_handle, m->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active) release(*t);
    active.clear();
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);

  void start_hop(const std::shared_ptr<Transfer>& t) {
    release(*t);
    std::string url, method, proxy;
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled) return;
      url = t->url;
      method = t->method;
      t->status = 0;
      t->status_text.clear();
      t->response_headers = Json::array();
      t->location.clear();
      t->redirecting = false;
      proxy = proxies.for_scheme(t->url.rfind("https:", 0) == 0 ? "https" : "http");
    }
    CURL* e = curl_easy_init();
    if (!e) return fail_transfer(t, "out of memory");
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is scope-checked here
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = direct; never curl's own env lookup
    if (!proxies.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    if (t->connect_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method != "GET" && method != "HEAD" && !t->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : t->headers) {
      std::string line = name + ": " + value;
      if (value.empty()) line = name + ";";  // curl's form for an empty value
      list = curl_slist_append(list, line.c_str());
    }
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    active[e] = t;
    curl_multi_add_handle(multi, e);
  }

  void fail_transfer(const std::shared_ptr<Transfer>& t, std::string why) {
    JsonReply send;
    BytesReply read;
    {
      std::lock_guard lock(t->mu);
      if (t->finished) return;
      t->finished = true;
      t->error = why;
      send = std::move(t->send_reply);
      t->send_reply = nullptr;
      if (t->queue.empty()) {
        read = std::move(t->read_reply);
        t->read_reply = nullptr;
      }
    }
    // Released before the answer, so a caller never finds a stale handle.
    if (send || read) retire(*resources, *t);
    if (send) send(Unexpected(why));
    if (read) read(Unexpected(why));
  }

  void done(CURL* e, CURLcode result) {
    auto it = active.find(e);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    active.erase(it);
    release(*t);
    bool redirect;
    std::string redirect_error;
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled) return;
      redirect = t->redirecting;
      redirect_error = t->redirect_error;
    }
    if (!redirect_error.empty()) return fail_transfer(t, redirect_error);
    if (redirect) return start_hop(t);
    if (result != CURLE_OK) {
      std::string why = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(result);
      return fail_transfer(t, "request failed: " + why);
    }
    BytesReply read;
    Bytes chunk;
    {
      std::lock_guard lock(t->mu);
      t->finished = true;
      if (t->read_reply) {
        read = std::move(t->read_reply);
        t->read_reply = nullptr;
        chunk.push_back(1);  // nothing was queued, or the reply would have been taken
      }
    }
    if (read) {
      retire(*resources, *t);
      read(std::move(chunk));
    }
  }

  void unpause(const std::shared_ptr<Transfer>& t) {
    if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    auto it = active.find(t->easy);
    if (t->easy && it != active.end()) active.erase(it);
    release(*t);
  }
};

namespace {

// Takes up to kChunk queued bytes, plus the end flag. Caller holds t.mu.
Bytes take_chunk(Transfer& t) {
  Bytes out;
  while (!t.queue.empty() && out.size() < kChunk) {
    Bytes& front = t.queue.front();
    std::size_t room = kChunk - out.size();
    if (front.size() <= room) {
      out.insert(out.end(), front.begin(), front.end());
      t.queued -= front.size();
      t.queue.pop_front();
    } else {
      out.insert(out.end(), front.begin(), front.begin() + static_cast<std::ptrdiff_t>(room));
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(room));
      t.queued -= room;
    }
  }
  out.push_back(t.finished && t.error.empty() && t.queue.empty() ? 1 : 0);
  return out;
}

// Once the page has seen the end of the body or the failure, neither handle
// is of use to it any more; dropping them keeps the table from growing with
// every request the page ever made.
void retire(ResourceTable& table, Transfer& t) {
  std::uint32_t request, body;
  {
    std::lock_guard lock(t.mu);
    request = std::exchange(t.request_rid, 0);
    body = std::exchange(t.body_rid, 0);
  }
  if (request) table.close(request);
  if (body) table.close(body);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::size_t HttpPlugin::Engine::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  JsonReply send;
  Json head;
  {
    std::lock_guard lock(t->mu);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response block (1xx interim answers come before the final one).
      t->response_headers = Json::array();
      t->location.clear();
      auto sp = line.find(' ');
      t->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
      auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
      t->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      return len;
    }
    if (!line.empty()) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (lower(name) == "location") t->location = value;
        t->response_headers.push_back(Json::array({lower(name), value}));
      }
      return len;
    }
    // End of a block.
    if (t->status >= 100 && t->status < 200 && t->status != 101) return len;
    if (is_redirect(t->status) && !t->location.empty() && t->max_redirects > 0) {
      if (t->redirects >= t->max_redirects) {
        t->redirect_error = "too many redirects";
        return 0;
      }
      auto target = normalise(t->location, t->url);
      if (!target || !t->scope || !t->scope->permits(*target)) {
        t->redirect_error = "redirect to a url outside the allowed scope: " + (target ? *target : t->location);
        return 0;
      }
      // Credentials stay with the origin they were meant for.
      if (!same_origin(*target, t->url)) {
        std::erase_if(t->headers, [](const auto& h) {
          auto k = lower(h.first);
          return k == "authorization" || k == "cookie" || k == "proxy-authorization";
        });
      }
      if (t->status == 303 ? t->method != "HEAD" : (t->status <= 302 && t->method == "POST")) {
        t->method = "GET";
        t->body.clear();
        std::erase_if(t->headers, [](const auto& h) {
          auto k = lower(h.first);
          return k == "content-type" || k == "content-length";
        });
      }
      ++t->redirects;
      t->url = *target;
      t->redirecting = true;
      return 0;  // stop this hop; the worker starts the next one
    }
    t->head_done = true;
    send = std::move(t->send_reply);
    t->send_reply = nullptr;
    auto engine = t->engine.lock();
    if (engine) t->body_rid = engine->resources->add(t->shared_from_this());
    head = Json{{"status", t->status}, {"statusText", t->status_text}, {"url", t->url},
                {"headers", t->response_headers}, {"rid", t->body_rid}};
  }
  if (send) send(std::move(head));
  return len;
}

std::size_t HttpPlugin::Engine::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  BytesReply read;
  Bytes chunk;
  {
    std::lock_guard lock(t->mu);
    if (t->redirecting || !t->redirect_error.empty() || t->cancelled) return 0;
    if (t->queued >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this data and hands it over again later
    }
    t->queue.emplace_back(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
    t->queued += len;
    if (t->read_reply) {
      read = std::move(t->read_reply);
      t->read_reply = nullptr;
      chunk = take_chunk(*t);
    }
  }
  if (read) read(std::move(chunk));
  return len;
}

void Transfer::close() {
  auto e = engine.lock();
  JsonReply send;
  BytesReply read;
  {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    finished = true;
    if (error.empty()) error = "Request cancelled";
    send = std::move(send_reply);
    read = std::move(read_reply);
    send_reply = nullptr;
    read_reply = nullptr;
    queue.clear();
    queued = 0;
  }
  if (send) send(Unexpected(std::string("Request cancelled")));
  if (read) read(Unexpected(std::string("Request cancelled")));
  if (e) {
    // Keep the transfer alive until the worker has dropped its handle.
    auto self = shared_from_this();
    e->post([raw = e.get(), self] { raw->cancel(self); });
  }
}


HttpPlugin::HttpPlugin(std::shared_ptr<ResourceTable> resources, ProxySettings proxies)
    : resources_(std::move(resources)), proxies_(std::move(proxies)) {
  curl_once();
  engine_ = std::make_shared<Engine>();
  engine_->multi = curl_multi_init();
  engine_->resources = resources_;
  engine_->proxies = proxies_;
  engine_->worker = std::thread([e = engine_.get()] { e->run(); });
}

HttpPlugin::~HttpPlugin() {
  engine_->stopping = true;
  curl_multi_wakeup(engine_->multi);
  engine_->worker.join();
  // Commands that never ran hold transfers; drop them with the engine.
  engine_->commands.clear();
  curl_multi_cleanup(engine_->multi);
}

namespace {

}  // namespace

PluginResult HttpPlugin::fetch(const Json& args, const CommandScope* scope) {
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object())
    return fail("invalid args: clientConfig must be an object");
  const Json& c = args["clientConfig"];
  auto t = std::make_shared<Transfer>();
  t->engine = engine_;
  t->method = c.contains("method") && c["method"].is_string() ? c["method"].get<std::string>() : "GET";
  for (auto& ch : t->method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!is_token(t->method)) return fail("invalid method");
  if (!c.contains("url") || !c["url"].is_string()) return fail("invalid args: url must be a string");
  CORVANE_TRY(std::string url, normalise(c["url"].get<std::string>()));
  if (!scope || !scope->permits(url)) return fail("url not allowed on the configured scope: " + url);
  t->url = url;
  t->scope = scope;
  if (c.contains("headers") && !c["headers"].is_null()) {
    if (!c["headers"].is_array()) return fail("invalid args: headers must be a list of pairs");
    for (const auto& h : c["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return fail("invalid args: headers must be a list of pairs");
      std::string name = h[0], value = h[1];
      if (!is_token(name) || has_line_break(value) || value.find('\0') != std::string::npos)
        return fail("invalid header: " + name);
      t->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (c.contains("data") && !c["data"].is_null()) {
    if (!c["data"].is_array()) return fail("invalid args: data must be a list of bytes");
    t->body.reserve(c["data"].size());
    for (const auto& b : c["data"]) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) return fail("invalid args: data must be a list of bytes");
      t->body.push_back(b.get<std::uint8_t>());
    }
  }
  auto count = [&](const char* key, std::int64_t cap) -> std::int64_t {
    if (!c.contains(key) || !c[key].is_number_integer()) return -1;
    return std::clamp<std::int64_t>(c[key].get<std::int64_t>(), 0, cap);
  };
  if (auto n = count("maxRedirections", 100); n >= 0) t->max_redirects = static_cast<int>(n);
  if (auto ms = count("connectTimeout", 3600000); ms >= 0) t->connect_timeout_ms = static_cast<long>(ms);
  // The page's `proxy` and `danger` settings are ignored on purpose: proxies
  // come from the environment, and certificate checks are never switched off.
  t->request_rid = resources_->add(t);
  return Json(t->request_rid);
}

void HttpPlugin::fetch_send(const Json& args, JsonReply reply) {
  auto rid = rid_arg(args);
  if (!rid) return reply(Unexpected(rid.error()));
  auto t = resources_->get<Transfer>(*rid);
  if (!t) return reply(Unexpected("resource id " + std::to_string(*rid) + " is invalid"));
  {
    std::lock_guard lock(t->mu);
    if (t->started) return reply(Unexpected(std::string("request was already sent")));
    if (t->cancelled) return reply(Unexpected(std::string("Request cancelled")));
    t->started = true;
    t->send_reply = std::move(reply);
  }
  Engine* e = engine_.get();
  e->post([e, t] { e->start_hop(t); });
}

void HttpPlugin::fetch_read_body(const Json& args, BytesReply reply) {
  auto rid = rid_arg(args);
  if (!rid) return reply(Unexpected(rid.error()));
  auto t = resources_->get<Transfer>(*rid);
  if (!t) return reply(Unexpected("resource id " + std::to_string(*rid) + " is invalid"));
  Bytes chunk;
  bool ready = false, resume = false;
  std::string err;
  {
    std::lock_guard lock(t->mu);
    if (!t->head_done && !t->finished) return reply(Unexpected(std::string("response was not received yet")));
    if (t->read_reply) return reply(Unexpected(std::string("a body read is already pending")));
    if (!t->queue.empty()) {
      chunk = take_chunk(*t);
      ready = true;
      if (t->paused && t->queued < kHighWater / 2) {
        t->paused = false;
        resume = true;
      }
    } else if (t->finished) {
      if (!t->error.empty()) err = t->error;
      else {
        chunk.push_back(1);
        ready = true;
      }
    } else {
      t->read_reply = std::move(reply);
    }
  }
  if (resume) {
    Engine* e = engine_.get();
    e->post([e, t] { e->unpause(t); });
  }
  if (!err.empty()) {
    retire(*resources_, *t);
    return reply(Unexpected(err));
  }
  if (ready) {
    if (chunk.back() == 1) retire(*resources_, *t);
    reply(std::move(chunk));
  }
}

PluginResult HttpPlugin::fetch_cancel(const Json& args) {
  CORVANE_TRY(auto rid, rid_arg(args));
  if (!resources_->close(rid)) return fail("resource id " + std::to_string(rid) + " is invalid");
  return Json(nullptr);
}

PluginResult HttpPlugin::fetch_cancel_body(const Json& args) { return fetch_cancel(args); }

}  // namespace corvane::platform
