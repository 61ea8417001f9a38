// The start-up scripts the framework runs in its pages before any page
// script: prototype freezing and the command bridge.
#include <string>

#include "bridge_script.hpp"

namespace corvane::platform {
namespace {

// Once this has run, nothing can add, change or remove a property of Object.prototype: such a
// write throws in strict code and is silently dropped elsewhere. The freeze is shallow and covers
// that one object. Array.prototype, Promise.prototype and the others stay open to change, which is
// why the bridge below takes its own references to the functions it needs.
constexpr const char* kFreeze = R"JS(Object.freeze(Object.prototype);)JS";

// The bridge. Every call goes to the hidden isolation frame, which filters
// and seals it; the sealed call comes back and is posted to the bridge's
// scheme with the invoke key. Nothing of it is reachable by page script
// except the frozen internals object that the page's own guest functions use.
//
// Page script runs after this and may replace any prototype's method or
// accessor. So everything a call uses is taken here, at install time, and
// called without looking anything up on an object the page can reach: the
// invoke key goes only into objects without a prototype, which the web
// view's fetch reads without calling page code.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  var INVOKE_KEY = '@INVOKE_KEY@';
  var ISOLATION_URL = '@ISOLATION_URL@';
  var IPC_URL = '@IPC_SCHEME@://localhost/';
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (proto, name) { return uncurry(Object.getOwnPropertyDescriptor(proto, name).get); };
  var realFetch = Function.prototype.bind.call(window.fetch, window);
  var create = Object.create;
  var keys = Object.keys;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var P = Promise;
  var then = uncurry(Promise.prototype.then);
  var M = Map;
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var toLower = uncurry(String.prototype.toLowerCase);
  var startsWith = uncurry(String.prototype.startsWith);
  var fromCharCode = String.fromCharCode;
  var toBase64 = Function.prototype.bind.call(window.btoa, window);
  var encodeName = encodeURIComponent;
  var U8 = Uint8Array;
  var contentWindow = getter(HTMLIFrameElement.prototype, 'contentWindow');
  var eventSource = getter(MessageEvent.prototype, 'source');
  var eventData = getter(MessageEvent.prototype, 'data');
  var responseOk = getter(Response.prototype, 'ok');
  var responseHeaders = getter(Response.prototype, 'headers');
  var headersGet = uncurry(Headers.prototype.get);
  var responseJson = uncurry(Response.prototype.json);
  var responseBytes = uncurry(Response.prototype.arrayBuffer);
  var pending = new M();
  var callbacks = new M();
  var nextId = 1;
  var frame = null, ready = false, queue = [], pinger = 0;

  function toFrame(msg) { contentWindow(frame).postMessage(msg, '*'); }
  function fail(id, err) {
    var p = mapGet(pending, id);
    if (p) { mapDelete(pending, id); p.reject(err); }
  }
  function send(msg) {
    try {
      if (ready) toFrame(msg); else queue[queue.length] = msg;
    } catch (e) {
      fail(msg.callback, 'the call could not be sent: ' + e);
    }
  }
  function b64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += fromCharCode(bytes[i]);
    return toBase64(s);
  }
  function plainHeaders(h) {
    var out = {};
    if (!h) return out;
    if (typeof h.forEach === 'function' && !Array.isArray(h)) {
      h.forEach(function (v, k) { out[String(k)] = String(v); });
    } else if (Array.isArray(h)) {
      h.forEach(function (kv) { out[String(kv[0])] = String(kv[1]); });
    } else {
      Object.keys(h).forEach(function (k) { out[k] = String(h[k]); });
    }
    return out;
  }
  function toNative(m) {
    var p = mapGet(pending, m.callback);
    if (!p) return;
    var headers = create(null);
    var extra = (m.options && m.options.headers) || {};
    var names = keys(extra);
    for (var i = 0; i < names.length; i++) {
      var low = toLower(names[i]);
      // The bridge's own headers are never the page's to set.
      if (low === 'content-type' || startsWith(low, 'corvane-')) continue;
      headers[names[i]] = '' + extra[names[i]];
    }
    headers['Content-Type'] = 'application/octet-stream';
    headers['Corvane-Invoke-Key'] = INVOKE_KEY;
    headers['Corvane-Nonce'] = b64(m.payload.nonce);
    headers['Corvane-Payload-Type'] = m.payload.contentType;
    var init = create(null);
    init.method = 'POST';
    init.body = m.payload.payload;
    init.headers = headers;
    var answered = then(realFetch(IPC_URL + encodeName(m.cmd), init), function (res) {
      var type = headersGet(responseHeaders(res), 'Content-Type') || '';
      var body = startsWith(type, 'application/json')
        ? responseJson(res)
        : then(responseBytes(res), function (b) { return new U8(b); });
      return then(body, function (value) {
        mapDelete(pending, m.callback);
        if (responseOk(res)) p.resolve(value); else p.reject(value);
      });
    });
    then(answered, undefined, function (e) { fail(m.callback, '' + e); });
  }
  window.addEventListener('message', function (e) {
    if (!frame || !e.isTrusted || eventSource(e) !== contentWindow(frame)) return;
    var m = eventData(e);
    if (!m || typeof m !== 'object') return;
    if (m.type === 'ready') {
      if (!ready) {
        ready = true;
        clearInterval(pinger);
        var q = queue;
        queue = [];
        for (var i = 0; i < q.length; i++) send(q[i]);
      }
    } else if (m.type === 'blocked') {
      fail(m.callback, 'blocked IPC command ' + m.cmd);
    } else if (m.type === 'failed') {
      fail(m.callback, '' + m.error);
    } else if (m.type === 'call') {
      try {
        toNative(m);
      } catch (err) {
        fail(m.callback, 'the call could not be sent: ' + err);
      }
    }
  });
  function invoke(cmd, args, options) {
    return new P(function (resolve, reject) {
      var id = nextId++;
      mapSet(pending, id, { resolve: resolve, reject: reject });
      var opts = options && options.headers ? { headers: plainHeaders(options.headers) } : undefined;
      send({ cmd: cmd, callback: id, error: id, payload: args === undefined ? {} : args, options: opts });
    });
  }
  function transformCallback(fn, once) {
    var id = nextId++;
    mapSet(callbacks, id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { mapDelete(callbacks, id); }
  function runCallback(id, data) {
    var c = mapGet(callbacks, id);
    if (!c) return;
    if (c.once) mapDelete(callbacks, id);
    try { c.fn(data); } catch (e) { console.error(e); }
  }
  function addFrame() {
    if (frame) return;
    frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('aria-hidden', 'true');
    frame.style.display = 'none';
    frame.src = ISOLATION_URL;
    document.documentElement.appendChild(frame);
    pinger = setInterval(function () { if (contentWindow(frame)) toFrame({ type: 'ping' }); }, 50);
  }
  // The frame starts loading at once, beside the page, so that it is ready
  // when the page's first call comes.
  addFrame();
  defineProperty(window, '__CORVANE_IPC__', {
    value: freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      os: 'linux'
    }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// Replaces each occurrence in place, from left to right, and resumes after the inserted text, so a
// replacement that contains the token is not expanded again. With s "aa", from "a" and to "ab",
// the first pass gives "aba" and moves pos to 2, the second gives "abab" and moves pos to 4, and
// the search ends. from must not be empty: an empty string matches at every position and the loop
// would not finish.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string freeze_script() { return kFreeze; }

// Fills the three tokens of the bridge template. The values go into single-quoted script literals
// without escaping, so a quote, backslash or line break in a scheme name would break the whole
// script. In the result, invoke files a promise's resolve and reject in pending under a new id and
// sends the call to the frame. The frame's 'call' answer carries that id to toNative, which posts
// it and settles the promise from the response. A 'blocked' or 'failed' answer rejects it through
// fail, and an answer whose id is no longer pending has no effect.
std::string bridge_script(const std::string& invoke_key, const std::string& isolation_scheme,
                          const std::string& ipc_scheme) {
  // Works on a copy, so the template keeps its tokens for the next call. The script it holds
  // queues calls until the frame reports 'ready', and pings the frame every 50 ms until then. It
  // sets ready before it drains the queue, because send would otherwise put each message back in
  // the queue. Promise ids and callback ids come from the same counter, so a number is never used
  // for both.
  std::string s = kBridge;
  // The later passes also scan the key inserted here. Z85 does contain '@', but it has no
  // underscore, and both remaining tokens have one, so no key can hold a token that a later pass
  // would expand.
  replace_all(s, "@INVOKE_KEY@", invoke_key);
  replace_all(s, "@ISOLATION_URL@", isolation_scheme + "://localhost/index.html");
  // The template already has "://localhost/" after this token, so only the bare scheme name goes
  // in. toNative then appends the encoded command name: plugin:deep-link|get_current becomes
  // plugin%3Adeep-link%7Cget_current, which keeps any slash or question mark in a name from
  // altering the URL's structure.
  replace_all(s, "@IPC_SCHEME@", ipc_scheme);
  return s;
}

}  // namespace corvane::platform
