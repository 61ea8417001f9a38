#include "devnode/api.hpp"

#include <charconv>
#include <vector>

#include "core/hash.hpp"
#include "devnode/address.hpp"

namespace corvane::devnode {
namespace {

constexpr std::size_t kCacheEntries = 512;
constexpr std::size_t kCacheBytes = 128u << 20;
constexpr std::uint32_t kMaxMineBlocks = 1000;

Response json_response(const Json& j, unsigned status = 200) {
  Response r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Response refusal_response(const Refusal& r) {
  if (r.code == "not-found") return Api::problem(404, r.code, "not found", r.detail);
  if (r.code == "bad-request") return Api::problem(400, r.code, "bad request", r.detail);
  return Api::problem(400, r.code, "transaction refused", r.detail);
}

Response not_found(const std::string& what) { return Api::problem(404, "not-found", "not found", what); }
Response bad_request(const std::string& detail) { return Api::problem(400, "bad-request", "bad request", detail); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON amount: a decimal text or a non-negative integer.
std::optional<std::uint64_t> json_units(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_string()) return parse_u64(v.get<std::string>());
  return std::nullopt;
}

Expected<Lock, std::string> lock_from_hex(const std::string& hex) {
  auto bytes = from_hex(hex);
  if (!bytes) return Unexpected("lock: " + bytes.error().message());
  Reader r(*bytes);
  auto lock = decode_lock(r);
  if (!lock) return Unexpected("lock: " + lock.error().message());
  if (auto fin = r.finish(); !fin) return Unexpected("lock: " + fin.error().message());
  return std::move(*lock);
}

Expected<Bytes, std::string> tx_bytes(const Json& v) {
  if (!v.is_string()) return Unexpected(std::string("hex must be a text"));
  const std::string& text = v.get_ref<const std::string&>();
  if (text.size() > 2 * kMaxTxBytes) return Unexpected(std::string("transaction too large"));
  auto bytes = from_hex(text);
  if (!bytes) return Unexpected(std::string("invalid hex string"));
  return std::move(*bytes);
}

}  // namespace

std::optional<std::uint64_t> parse_coins(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || frac.size() > 8 || (dot != std::string_view::npos && frac.empty())) return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  auto w = parse_u64(whole);
  if (!w || *w > UINT64_MAX / kCoin) return std::nullopt;
  std::uint64_t f = 0;
  for (std::size_t i = 0; i < 8; ++i) f = f * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
  if (*w * kCoin > UINT64_MAX - f) return std::nullopt;
  return *w * kCoin + f;
}

bool Api::host_allowed(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(0, close + 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

Api::Api(Chain& chain, std::function<void()> on_change) : chain_(chain), on_change_(std::move(on_change)) {}

Response Api::problem(unsigned status, const std::string& code, const std::string& title, const std::string& detail) {
  Response r = json_response(
      Json{{"type", "about:blank"}, {"code", code}, {"title", title}, {"status", status}, {"detail", detail}}, status);
  r.content_type = "application/problem+json";
  return r;
}

Response Api::handle(const Request& req) {
  if (!host_allowed(req.host))
    return problem(403, "forbidden-host", "forbidden", "requests must name 127.0.0.1 or localhost");
  const auto q = req.target.find('?');
  auto path = percent_decode(std::string_view(req.target).substr(0, q), false);
  if (!path || path->empty() || path->front() != '/') return bad_request("invalid path");
  std::map<std::string, std::string> query;
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(req.target).substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      auto key = percent_decode(pair.substr(0, eq), true);
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key || !value) return bad_request("invalid query");
      if (!key->empty()) query[*key] = *value;
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (path->starts_with("/v1/")) return cached_get(req, *path, query);
    return not_found("no resource at " + *path);
  }
  if (req.method == "POST") {
    // A browser page can only send JSON cross-origin after a preflight this
    // node never grants, so requiring it keeps pages from posting here.
    if (req.content_type.find("application/json") == std::string::npos)
      return problem(415, "unsupported-media-type", "unsupported media type", "POST bodies must be application/json");
    Response r = route_post(*path, req.body);
    if (r.status == 200 && on_change_) on_change_();
    return r;
  }
  return problem(405, "method-not-allowed", "method not allowed", req.method + " is not served");
}

Response Api::cached_get(const Request& req, const std::string& path, const std::map<std::string, std::string>& query) {
  const std::uint64_t version = chain_.version();
  CacheEntry entry;
  bool hit = false;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(req.target); it != cache_.end() && it->second.version == version) {
      entry = it->second;
      hit = true;
    }
  }
  if (!hit) {
    Response fresh = route_get(path, query);
    if (fresh.status != 200) return fresh;
    const Array32 digest =
        sha3_256(ByteView(reinterpret_cast<const std::uint8_t*>(fresh.body.data()), fresh.body.size()));
    entry.version = version;
    entry.etag = "\"" + to_hex(ByteView(digest).first(16)) + "\"";
    entry.body = std::make_shared<const std::string>(std::move(fresh.body));
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= kCacheEntries || cache_bytes_ + entry.body->size() > kCacheBytes) {
      cache_.clear();
      cache_bytes_ = 0;
    }
    if (auto old = cache_.find(req.target); old != cache_.end()) cache_bytes_ -= old->second.body->size();
    cache_bytes_ += entry.body->size();
    cache_[req.target] = entry;
  }
  Response r;
  r.etag = entry.etag;
  if (!req.if_none_match.empty() && (req.if_none_match == entry.etag || req.if_none_match == "W/" + entry.etag)) {
    r.status = 304;
    return r;
  }
  r.shared = std::move(entry.body);
  return r;
}

Response Api::route_get(const std::string& path, const std::map<std::string, std::string>& query) {
  const std::vector<std::string> p = split_path(path);  // p[0] == "v1"
  auto limit_of = [&](std::size_t fallback, std::size_t max) -> std::optional<std::size_t> {
    auto it = query.find("limit");
    if (it == query.end()) return fallback;
    auto v = parse_u64(it->second);
    if (!v || *v == 0 || *v > max) return std::nullopt;
    return static_cast<std::size_t>(*v);
  };
  const std::size_t n = p.size();
  if (n == 2 && p[1] == "chain") return json_response(chain_.chain_info());
  if (n == 2 && p[1] == "fees")
    return json_response(Json{{"fee_per_kb", std::to_string(kMinRelayFeePerKb)},
                              {"min_relay_fee_per_kb", std::to_string(kMinRelayFeePerKb)}});
  if (n == 2 && p[1] == "deployments") {
    // Guard locks, deadline and window markers and delegated pockets are
    // all enforced by this node's guard evaluator.
    Json list = Json::array();
    for (const char* name : {"guards", "deadlines", "windows", "delegation"})
      list.push_back(Json{{"name", name}, {"state", "active"}});
    return json_response(Json{{"deployments", list}});
  }
  auto asset_query = [&]() -> std::optional<std::optional<Array32>> {
    auto a = query.find("asset");
    if (a == query.end()) return std::optional<Array32>();
    auto h = parse_hash(a->second);
    if (!h) return std::nullopt;
    return std::optional<Array32>(*h);
  };
  if (p[1] == "confidential") {
    // Confidential amounts are checked in full (sections, group rules,
    // balance proofs); the second version (frozen and clawed coins held
    // privately, proven spending limits) is not.
    if (n == 2) return json_response(Json{{"active", true}, {"v2", false}});
    if ((n == 3 && p[2] == "pool") || (n == 4 && p[2] == "tickets")) {
      auto limit = limit_of(1000, kMaxListLimit);
      if (!limit) return bad_request("limit must be 1.." + std::to_string(kMaxListLimit));
      auto asset = asset_query();
      if (!asset) return bad_request("asset must be 64 hex digits");
      if (p[2] == "pool") return json_response(chain_.address_utxos(pool_lock(), *asset, *limit));
      auto owner = address_to_lock(p[3]);
      if (!owner) return Api::problem(400, "bad-address", "bad address", owner.error());
      if (owner->kind != LockKind::pubkey_hash()) return bad_request("tickets belong to single-key addresses");
      return json_response(chain_.address_utxos(ticket_lock_of(*owner), *asset, *limit));
    }
    if (n == 5 && p[2] == "coins") {
      auto txid = parse_hash(p[3]);
      auto index = parse_u64(p[4]);
      if (!txid || !index || *index > UINT32_MAX) return bad_request("a coin is {txid}/{index}");
      auto j = chain_.confidential_coin(OutPoint{*txid, static_cast<std::uint32_t>(*index)});
      if (!j) return not_found("no unspent hidden coin " + p[3] + ":" + p[4]);
      return json_response(*j);
    }
    return not_found("no resource at " + path);
  }
  if (n >= 3 && p[1] == "addresses") {
    auto lock = address_to_lock(p[2]);
    if (!lock) return Api::problem(400, "bad-address", "bad address", lock.error());
    if (n == 3) return json_response(chain_.address_info(*lock));
    if (n != 4) return not_found("no resource at " + path);
    if (p[3] == "utxos") {
      auto limit = limit_of(1000, kMaxListLimit);
      if (!limit) return bad_request("limit must be 1.." + std::to_string(kMaxListLimit));
      auto asset = asset_query();
      if (!asset) return bad_request("asset must be 64 hex digits");
      return json_response(chain_.address_utxos(*lock, *asset, *limit));
    }
    if (p[3] == "txs") {
      auto limit = limit_of(50, kMaxListLimit);
      if (!limit) return bad_request("limit must be 1.." + std::to_string(kMaxListLimit));
      std::optional<std::uint32_t> before;
      if (auto b = query.find("before_height"); b != query.end()) {
        auto v = parse_u64(b->second);
        if (!v || *v > UINT32_MAX) return bad_request("before_height must be a height");
        before = static_cast<std::uint32_t>(*v);
      }
      std::optional<std::string> cursor;
      if (auto c = query.find("cursor"); c != query.end() && !c->second.empty()) cursor = c->second;
      auto r = chain_.address_txs(*lock, *limit, before, cursor);
      if (!r) return refusal_response(r.error());
      return json_response(*r);
    }
    if (p[3] == "mempool") return json_response(chain_.address_mempool(*lock));
    if (p[3] == "confidential") {
      auto limit = limit_of(1000, kMaxListLimit);
      if (!limit) return bad_request("limit must be 1.." + std::to_string(kMaxListLimit));
      std::optional<std::string> after;
      if (auto a = query.find("after"); a != query.end() && !a->second.empty()) after = a->second;
      auto r = chain_.address_confidential(*lock, *limit, after);
      if (!r) return refusal_response(r.error());
      return json_response(*r);
    }
    return not_found("no resource at " + path);
  }
  if (n >= 3 && p[1] == "txs") {
    auto txid = parse_hash(p[2]);
    if (!txid) return bad_request("txid must be 64 hex digits");
    std::optional<Json> j;
    if (n == 3)
      j = chain_.tx_info(*txid);
    else if (n == 4 && p[3] == "raw")
      j = chain_.tx_raw(*txid);
    else
      return not_found("no resource at " + path);
    if (!j) return not_found("transaction " + p[2] + " is not known");
    return json_response(*j);
  }
  if (n == 3 && p[1] == "blocks") {
    bool with_txs = false;
    if (auto t = query.find("txs"); t != query.end())
      with_txs = t->second == "true" || t->second == "1" || t->second == "full";
    std::size_t start = 0;
    if (auto s = query.find("start"); s != query.end()) {
      auto v = parse_u64(s->second);
      if (!v || *v > kMaxTxInputs) return bad_request("start must be a count");
      start = static_cast<std::size_t>(*v);
    }
    auto limit = limit_of(100, 1000);
    if (!limit) return bad_request("limit must be 1..1000");
    auto j = chain_.block_info(p[2], with_txs, start, *limit);
    if (!j) return not_found("block " + p[2] + " is not known");
    return json_response(*j);
  }
  if (n >= 3 && p[1] == "assets") {
    std::string id = p[2];
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool native = id == std::string(64, '0') || id == "rcrvn" || id == "crvn" || id == "tcrvn";
    if (native && n == 3) return json_response(*chain_.native_asset());
    if (native && n == 4 && p[3] == "frozen") return json_response(Json{{"frozen", Json::array()}});
    if (n == 3)
      if (auto j = chain_.asset_info(p[2])) return json_response(*j);
    if (n == 4 && p[3] == "frozen")
      if (auto a = parse_hash(id))
        if (auto j = chain_.frozen_locks(*a)) return json_response(*j);
    return not_found("asset " + p[2] + " is not known");
  }
  return not_found("no resource at " + path);
}

Response Api::route_post(const std::string& path, const std::string& body) {
  Json req;
  try {
    req = Json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return bad_request("the body is not JSON");
  }
  if (!req.is_object()) return bad_request("the body must be a JSON object");
  auto field = [&](const char* name) -> const Json* {
    auto it = req.find(name);
    return it == req.end() || it->is_null() ? nullptr : &*it;
  };
  auto txid_field = [&]() -> std::optional<Array32> {
    const Json* t = field("txid");
    if (!t || !t->is_string()) return std::nullopt;
    return parse_hash(t->get<std::string>());
  };
  auto accepted = [](const Accepted& a) { return Json{{"txid", to_hex(a.txid)}, {"fee", std::to_string(a.fee)}}; };

  if (path == "/v1/txs") {
    const Json* h = field("hex");
    if (!h) return bad_request("hex is missing");
    auto raw = tx_bytes(*h);
    if (!raw) return Api::problem(400, "decode-error", "transaction refused", raw.error());
    auto r = chain_.submit(*raw);
    if (!r) return refusal_response(r.error());
    return json_response(accepted(*r));
  }
  if (path == "/v1/txs/package") {
    const Json* h = field("hex");
    if (!h || !h->is_array() || h->size() != 2) return bad_request("hex must be [parent, child]");
    auto parent = tx_bytes((*h)[0]);
    auto child = tx_bytes((*h)[1]);
    if (!parent || !child)
      return Api::problem(400, "decode-error", "transaction refused", (!parent ? parent : child).error());
    auto r = chain_.submit_package(*parent, *child);
    if (!r) return refusal_response(r.error());
    return json_response(Json{{"txids", Json::array({to_hex((*r)[0].txid), to_hex((*r)[1].txid)})},
                              {"package_fee", std::to_string((*r)[0].fee + (*r)[1].fee)}});
  }
  if (path == "/devnode/fund") {
    Lock lock;
    if (const Json* a = field("address"); a && a->is_string()) {
      auto l = address_to_lock(a->get<std::string>());
      if (!l) return Api::problem(400, "bad-address", "bad address", l.error());
      lock = std::move(*l);
    } else if (const Json* l = field("lock"); l && l->is_string()) {
      auto parsed = lock_from_hex(l->get<std::string>());
      if (!parsed) return bad_request(parsed.error());
      lock = std::move(*parsed);
    } else {
      return bad_request("give an address or a lock (hex)");
    }
    std::optional<std::uint64_t> amount;
    if (const Json* a = field("amount")) {
      amount = json_units(*a);
    } else if (const Json* c = field("coins")) {
      if (c->is_string())
        amount = parse_coins(c->get<std::string>());
      else if (c->is_number_unsigned())
        amount = parse_coins(std::to_string(c->get<std::uint64_t>()));
    }
    if (!amount) return bad_request("give amount (base units) or coins (decimal text)");
    const Json* confirm = field("confirm");
    auto r = chain_.fund(lock, *amount, !confirm || (confirm->is_boolean() && confirm->get<bool>()));
    if (!r) return refusal_response(r.error());
    return json_response(Json{{"txid", to_hex(r->txid)},
                              {"vout", r->vout},
                              {"amount", std::to_string(*amount)},
                              {"height", r->height ? Json(*r->height) : Json(nullptr)}});
  }
  if (path == "/devnode/mine") {
    std::uint64_t blocks = 1;
    if (const Json* b = field("blocks")) {
      auto v = json_units(*b);
      if (!v || *v == 0 || *v > kMaxMineBlocks)
        return bad_request("blocks must be 1.." + std::to_string(kMaxMineBlocks));
      blocks = *v;
    }
    std::optional<Lock> reward;
    if (const Json* a = field("address")) {
      if (!a->is_string()) return bad_request("address must be a text");
      auto l = address_to_lock(a->get<std::string>());
      if (!l) return Api::problem(400, "bad-address", "bad address", l.error());
      reward = std::move(*l);
    }
    Json hashes = Json::array();
    for (const Array32& h : chain_.mine(static_cast<std::uint32_t>(blocks), reward)) hashes.push_back(to_hex(h));
    return json_response(Json{{"height", chain_.height()}, {"hashes", hashes}});
  }
  if (path == "/devnode/drop") {
    auto txid = txid_field();
    if (!txid) return bad_request("txid must be 64 hex digits");
    auto r = chain_.drop(*txid);
    if (!r) return refusal_response(r.error());
    return json_response(Json{{"dropped", to_hex(*txid)}});
  }
  if (path == "/devnode/replace") {
    auto txid = txid_field();
    if (!txid) return bad_request("txid must be 64 hex digits");
    const Json* h = field("hex");
    if (!h) return bad_request("hex is missing");
    auto raw = tx_bytes(*h);
    if (!raw) return Api::problem(400, "decode-error", "transaction refused", raw.error());
    auto r = chain_.replace(*txid, *raw);
    if (!r) return refusal_response(r.error());
    return json_response(accepted(*r));
  }
  if (path == "/devnode/disconnect") {
    std::uint64_t blocks = 1;
    if (const Json* b = field("blocks")) {
      auto v = json_units(*b);
      if (!v || *v == 0 || *v > kMaxMineBlocks)
        return bad_request("blocks must be 1.." + std::to_string(kMaxMineBlocks));
      blocks = *v;
    }
    auto r = chain_.disconnect(static_cast<std::uint32_t>(blocks));
    if (!r) return refusal_response(r.error());
    return json_response(Json{{"height", *r}});
  }
  return not_found("no resource at " + path);
}

}  // namespace corvane::devnode
