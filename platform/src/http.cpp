#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos)
      return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_forbidden_method(std::string_view m) {
  return iequals(m, "CONNECT") || iequals(m, "TRACE") || iequals(m, "TRACK");
}

// Header bytes as the page's Headers and Response take them: each byte one
// code point (obs-text is Latin-1), so no byte turns into a replacement
// character that the page's constructors refuse.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// A reason phrase the page can build a Response with: tabs, blanks, visible
// characters and obs-text only.
bool is_reason_phrase(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The loopback network, and the unspecified address, which reaches this
// machine too when connected to.
bool is_loopback_v4(in_addr v4) {
  std::uint32_t a = ntohl(v4.s_addr);
  return (a >> 24) == 127 || a == 0;
}

bool is_loopback_v6(const in6_addr& v6) {
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  in_addr v4{};
  std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
  return is_loopback_v4(v4);
}

}  // namespace

bool is_forbidden_request_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kForbidden[] = {"accept-charset",
                                                    "accept-encoding",
                                                    "access-control-request-headers",
                                                    "access-control-request-method",
                                                    "connection",
                                                    "content-length",
                                                    "cookie",
                                                    "cookie2",
                                                    "date",
                                                    "dnt",
                                                    "expect",
                                                    "host",
                                                    "keep-alive",
                                                    "origin",
                                                    "referer",
                                                    "set-cookie",
                                                    "te",
                                                    "trailer",
                                                    "transfer-encoding",
                                                    "upgrade",
                                                    "via"};
  for (auto f : kForbidden)
    if (iequals(name, f)) return true;
  if (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-")) return true;
  if (name.size() >= 4 && iequals(name.substr(0, 4), "sec-")) return true;
  // The method overrides name a method of their own; a forbidden one is refused.
  if (iequals(name, "x-http-method") || iequals(name, "x-http-method-override") || iequals(name, "x-method-override")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view part =
          value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (is_forbidden_method(part)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

bool is_loopback_host(std::string_view host_in) {
  std::string host = lower(std::string(host_in));
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
  in_addr v4{};
  // inet_aton reads every form a resolver does ("127.1", "0x7f.0.0.1", "2130706433").
  if (host.find_first_not_of("0123456789abcdefx.") == std::string::npos && ::inet_aton(host.c_str(), &v4) != 0)
    return is_loopback_v4(v4);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && is_loopback_v6(v6);
}

bool no_proxy_matches(std::string_view list, std::string_view host_in) {
  std::string host = lower(std::string(host_in));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = lower(
        std::string(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    entry.erase(0, entry.find_first_not_of(" \t"));
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty() && (host == entry || (host.size() > entry.size() &&
                                             host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                                             host[host.size() - entry.size() - 1] == '.')))
      return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

bool is_loopback_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return is_loopback_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return is_loopback_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

bool is_loopback_url(const std::string& url) {
  auto p = parse_url(url);
  return p && is_loopback_host(p->host);
}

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

using Clock = std::chrono::steady_clock;

// Shared by the engine and its transfers, so a transfer outliving the
// engine can still give back what it counted.
struct Counters {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> buffered{0};
};

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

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
  std::shared_ptr<Counters> counters;
  const CommandScope* scope = nullptr;  // lives in the application context
  std::size_t max_head_bytes = 0;
  std::size_t max_buffered = 0;

  std::mutex mu;
  std::string url;
  bool started = false, head_done = false, finished = false, cancelled = false;
  bool counted = false;  // holds one of the open-request places
  std::string error;
  int redirects = 0;
  Clock::time_point created, sent_at, last_read;
  // Current hop's head.
  long status = 0;
  std::string status_text;
  Json response_headers = Json::array();
  std::size_t head_bytes = 0;
  std::string location;
  bool redirecting = false;
  std::string abort_error;  // set by a callback that stopped the hop
  // The hop came by a redirect from a host that is not the local host: it
  // must not connect to the local host (a name may resolve there too).
  bool from_remote = false;
  bool direct = true;  // this hop connects without a proxy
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

  // Caller holds mu.
  void drop_queue() {
    if (counters) counters->buffered -= queued;
    queue.clear();
    queued = 0;
  }
  void close() override;
  ~Transfer() override {
    if (counters) counters->buffered -= queued;
  }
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
  HttpLimits limits;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  // Every request that may still need a timer; swept by the worker.
  std::mutex track_mu;
  std::vector<std::weak_ptr<Transfer>> tracked;

  Clock::time_point now() const { return limits.clock ? limits.clock() : Clock::now(); }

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
      sweep();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active) release(*t);
    active.clear();
  }

  // The timers: a head that does not come, and requests the page dropped.
  void sweep() {
    const auto t_now = now();
    std::vector<std::shared_ptr<Transfer>> late_head, idle;
    {
      std::lock_guard lock(track_mu);
      std::erase_if(tracked, [&](const std::weak_ptr<Transfer>& w) {
        auto t = w.lock();
        if (!t) return true;
        std::lock_guard tl(t->mu);
        if (t->cancelled) return true;
        if (!t->started) {
          if (t_now - t->created >= limits.idle_timeout) idle.push_back(t);
        } else if (!t->head_done) {
          if (!t->finished && t_now - t->sent_at >= limits.head_timeout) late_head.push_back(t);
        } else if (!t->read_reply && t_now - t->last_read >= limits.idle_timeout) {
          idle.push_back(t);
        }
        return false;
      });
    }
    for (auto& t : late_head) {
      cancel(t);
      fail_transfer(t, "no response head within " + ms_text(limits.head_timeout));
    }
    for (auto& t : idle) {
      cancel(t);
      retire(*resources, *t);
    }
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
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

  void start_hop(const std::shared_ptr<Transfer>& t) {
    release(*t);
    std::string url, method, proxy;
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled || t->finished) return;
      url = t->url;
      method = t->method;
      t->status = 0;
      t->status_text.clear();
      t->response_headers = Json::array();
      t->head_bytes = 0;
      t->location.clear();
      t->redirecting = false;
      // The local host is never reached through a proxy: the proxy would
      // read the request as one for its own local host, or pass on what
      // the page framed.
      auto parsed = parse_url(url);
      if (parsed && !is_loopback_host(parsed->host) && !no_proxy_matches(proxies.no_proxy, parsed->host))
        proxy = proxies.for_scheme(parsed->scheme);
      t->direct = proxy.empty();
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
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy.empty() && !proxies.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    if (t->connect_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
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
    std::string abort_error;
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled) return;
      redirect = t->redirecting;
      abort_error = t->abort_error;
    }
    if (!abort_error.empty()) return fail_transfer(t, abort_error);
    if (redirect) return start_hop(t);
    if (result != CURLE_OK) {
      std::string why = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(result);
      return fail_transfer(t, "request failed: " + why);
    }
    BytesReply read;
    Bytes chunk;
    bool head;
    {
      std::lock_guard lock(t->mu);
      head = t->head_done;
      if (head) {
        t->finished = true;
        if (t->read_reply) {
          read = std::move(t->read_reply);
          t->read_reply = nullptr;
          chunk.push_back(1);  // nothing was queued, or the reply would have been taken
        }
      }
    }
    // The connection ended after interim answers only.
    if (!head) return fail_transfer(t, "request failed: the server sent no final response");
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
  if (t.counters) t.counters->buffered -= out.size();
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
  // A transfer whose handles were already gone still gives its place back.
  t.close();
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "HTTP/1.1 200 OK" -> 200 and "OK"; -1 when the code is not three digits.
long parse_status_line(const std::string& line, std::string& reason) {
  reason.clear();
  auto sp = line.find(' ');
  if (sp == std::string::npos || line.size() < sp + 4) return -1;
  long code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > sp + 4) {
    if (line[sp + 4] != ' ') return -1;
    reason = line.substr(sp + 5);
  }
  return code;
}

}  // namespace

curl_socket_t HttpPlugin::Engine::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::lock_guard lock(t->mu);
    if (t->from_remote && t->direct && is_loopback_address(&address->addr)) {
      t->abort_error = "redirect to the local host refused: " + t->url;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t HttpPlugin::Engine::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  JsonReply send;
  Json head;
  {
    std::lock_guard lock(t->mu);
    if (t->cancelled) return 0;
    t->head_bytes += len;
    if (t->head_bytes > t->max_head_bytes) {
      t->abort_error = "response head too large (over " + std::to_string(t->max_head_bytes) + " bytes)";
      return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response block (1xx interim answers come before the final one).
      t->response_headers = Json::array();
      t->location.clear();
      std::string reason;
      t->status = parse_status_line(line, reason);
      t->status_text = is_reason_phrase(reason) ? latin1_to_utf8(reason) : std::string();
      return len;
    }
    if (!line.empty()) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (lower(name) == "location") t->location = value;
        // Lines the page's Headers would refuse are left out, so the page
        // can always build its Response from what it gets.
        if (is_token(name) && value.find('\0') == std::string::npos)
          t->response_headers.push_back(Json::array({lower(name), latin1_to_utf8(value)}));
      }
      return len;
    }
    // End of a block.
    if (t->status >= 100 && t->status < 200 && t->status != 101) return len;  // interim (103 and the like)
    if (t->status < 200 || t->status > 599) {
      t->abort_error = "invalid response status " + (t->status < 0 ? std::string("line") : std::to_string(t->status));
      return 0;
    }
    if (is_redirect(t->status) && !t->location.empty() && t->max_redirects > 0) {
      if (t->redirects >= t->max_redirects) {
        t->abort_error = "too many redirects";
        return 0;
      }
      auto target = normalise(t->location, t->url);
      if (!target || !t->scope || !t->scope->permits(*target)) {
        t->abort_error = "redirect to a url outside the allowed scope: " + (target ? *target : t->location);
        return 0;
      }
      // A server elsewhere must not turn the page into a sender of requests
      // to services on this machine.
      const bool remote = !is_loopback_url(t->url);
      if (remote && is_loopback_url(*target)) {
        t->abort_error = "redirect to the local host refused: " + *target;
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
      t->from_remote = t->from_remote || remote;
      t->url = *target;
      t->redirecting = true;
      return 0;  // stop this hop; the worker starts the next one
    }
    t->head_done = true;
    send = std::move(t->send_reply);
    t->send_reply = nullptr;
    auto engine = t->engine.lock();
    t->last_read = engine ? engine->now() : t->sent_at;  // the body's idle time starts with the head
    if (engine) t->body_rid = engine->resources->add(t->shared_from_this());
    head = Json{{"status", t->status},
                {"statusText", t->status_text},
                {"url", t->url},
                {"headers", t->response_headers},
                {"rid", t->body_rid}};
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
    if (t->redirecting || !t->abort_error.empty() || t->cancelled) return 0;
    // Back-pressure: this body's own high-water mark, and the bytes that all
    // bodies together hold. A body with nothing queued always takes one
    // more chunk, so the one being read never waits for the others.
    if (t->queued >= kHighWater || (t->queued > 0 && t->counters->buffered + len > t->max_buffered)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this data and hands it over again later
    }
    t->queue.emplace_back(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
    t->queued += len;
    t->counters->buffered += len;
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
  std::uint32_t request_handle, body_handle;
  {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    // Closing either handle ends the request; the other one goes with it.
    request_handle = std::exchange(request_rid, 0);
    body_handle = std::exchange(body_rid, 0);
    finished = true;
    if (error.empty()) error = "Request cancelled";
    send = std::move(send_reply);
    read = std::move(read_reply);
    send_reply = nullptr;
    read_reply = nullptr;
    drop_queue();
    if (counted) {
      counted = false;
      counters->open -= 1;
    }
  }
  if (e) {
    if (request_handle) e->resources->close(request_handle);
    if (body_handle) e->resources->close(body_handle);
  }
  if (send) send(Unexpected(std::string("Request cancelled")));
  if (read) read(Unexpected(std::string("Request cancelled")));
  if (e) {
    // Keep the transfer alive until the worker has dropped its handle.
    auto self = shared_from_this();
    e->post([raw = e.get(), self] { raw->cancel(self); });
  }
}

HttpPlugin::HttpPlugin(std::shared_ptr<ResourceTable> resources, ProxySettings proxies, HttpLimits limits)
    : resources_(std::move(resources)), proxies_(std::move(proxies)), limits_(std::move(limits)) {
  curl_once();
  engine_ = std::make_shared<Engine>();
  engine_->multi = curl_multi_init();
  engine_->resources = resources_;
  engine_->proxies = proxies_;
  engine_->limits = limits_;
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

void HttpPlugin::check_timers() {
  // An empty command: the worker wakes, runs it and sweeps.
  engine_->post([] {});
}

std::size_t HttpPlugin::open_requests() const { return engine_->counters->open.load(); }
std::size_t HttpPlugin::buffered_bytes() const { return engine_->counters->buffered.load(); }

PluginResult HttpPlugin::fetch(const Json& args, const CommandScope* scope) {
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object())
    return fail("invalid args: clientConfig must be an object");
  const Json& c = args["clientConfig"];
  auto t = std::make_shared<Transfer>();
  t->engine = engine_;
  t->method = c.contains("method") && c["method"].is_string() ? c["method"].get<std::string>() : "GET";
  for (auto& ch : t->method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!is_token(t->method)) return fail("invalid method");
  if (is_forbidden_method(t->method)) return fail("forbidden method: " + t->method);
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
      if (is_forbidden_request_header(name, value)) return fail("forbidden header: " + name);
      t->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (c.contains("data") && !c["data"].is_null()) {
    if (!c["data"].is_array()) return fail("invalid args: data must be a list of bytes");
    t->body.reserve(c["data"].size());
    for (const auto& b : c["data"]) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return fail("invalid args: data must be a list of bytes");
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
  auto& counters = engine_->counters;
  if (counters->open.fetch_add(1) >= limits_.max_open) {
    counters->open -= 1;
    return fail("too many HTTP requests are open at once (the limit is " + std::to_string(limits_.max_open) + ")");
  }
  t->counters = counters;
  t->counted = true;
  t->max_head_bytes = limits_.max_head_bytes;
  t->max_buffered = limits_.max_buffered;
  t->created = engine_->now();
  t->request_rid = resources_->add(t);
  {
    std::lock_guard lock(engine_->track_mu);
    engine_->tracked.push_back(t);
  }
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
    t->sent_at = engine_->now();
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
    t->last_read = engine_->now();
    if (!t->queue.empty()) {
      chunk = take_chunk(*t);
      ready = true;
      if (t->paused && t->queued < kHighWater / 2) {
        t->paused = false;
        resume = true;
      }
    } else if (t->finished) {
      if (!t->error.empty())
        err = t->error;
      else {
        chunk.push_back(1);
        ready = true;
      }
    } else {
      if (t->paused) {
        t->paused = false;
        resume = true;
      }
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
  auto t = resources_->get<Transfer>(rid);
  if (!t) return fail("resource id " + std::to_string(rid) + " is invalid");
  // Both handles go: a cancelled request has no body left to read.
  retire(*resources_, *t);
  return Json(nullptr);
}

PluginResult HttpPlugin::fetch_cancel_body(const Json& args) { return fetch_cancel(args); }

}  // namespace corvane::platform
