// The start-up scripts the framework runs in its pages before any page
// script: prototype freezing and the command bridge.
#include <string>

#include "bridge_script.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kFreeze = R"JS(Object.freeze(Object.prototype);)JS";

// The bridge. Every call goes to the hidden isolation frame, which filters
// and seals it; the sealed call comes back and is posted to the bridge's
// scheme with the invoke key. Nothing of it is reachable by page script
// except the frozen internals object that the page's own guest functions use.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  var INVOKE_KEY = '@INVOKE_KEY@';
  var ISOLATION_URL = '@ISOLATION_URL@';
  var IPC_URL = '@IPC_SCHEME@://localhost/';
  var realFetch = window.fetch.bind(window);
  var pending = new Map();
  var callbacks = new Map();
  var nextId = 1;
  var frame = null, ready = false, queue = [], pinger = 0;

  function toFrame(msg) { frame.contentWindow.postMessage(msg, '*'); }
  function fail(id, err) {
    var p = pending.get(id);
    if (p) { pending.delete(id); p.reject(err); }
  }
  function send(msg) {
    try {
      if (ready) toFrame(msg); else queue.push(msg);
    } catch (e) {
      fail(msg.callback, 'the call could not be sent: ' + e);
    }
  }
  function b64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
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
    var p = pending.get(m.callback);
    if (!p) return;
    var headers = new Headers();
    var extra = (m.options && m.options.headers) || {};
    Object.keys(extra).forEach(function (k) { headers.set(k, extra[k]); });
    headers.set('Content-Type', 'application/octet-stream');
    headers.set('Corvane-Invoke-Key', INVOKE_KEY);
    headers.set('Corvane-Nonce', b64(m.payload.nonce));
    headers.set('Corvane-Payload-Type', m.payload.contentType);
    realFetch(IPC_URL + encodeURIComponent(m.cmd), { method: 'POST', body: m.payload.payload, headers: headers })
      .then(function (res) {
        var type = res.headers.get('Content-Type') || '';
        var body = type.indexOf('application/json') === 0
          ? res.json()
          : res.arrayBuffer().then(function (b) { return new Uint8Array(b); });
        return body.then(function (value) {
          pending.delete(m.callback);
          if (res.ok) p.resolve(value); else p.reject(value);
        });
      })
      .catch(function (e) { fail(m.callback, String(e)); });
  }
  window.addEventListener('message', function (e) {
    if (!frame || !e.isTrusted || e.source !== frame.contentWindow) return;
    var m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m.type === 'ready') {
      if (!ready) {
        ready = true;
        clearInterval(pinger);
        queue.splice(0).forEach(function (q) { send(q); });
      }
    } else if (m.type === 'blocked') {
      fail(m.callback, 'blocked IPC command ' + m.cmd);
    } else if (m.type === 'call') {
      toNative(m);
    }
  });
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var opts = options && options.headers ? { headers: plainHeaders(options.headers) } : undefined;
      send({ cmd: cmd, callback: id, error: id, payload: args === undefined ? {} : args, options: opts });
    });
  }
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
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
    pinger = setInterval(function () { if (frame.contentWindow) toFrame({ type: 'ping' }); }, 50);
  }
  // The frame starts loading at once, beside the page, so that it is ready
  // when the page's first call comes.
  addFrame();
  Object.defineProperty(window, '__CORVANE_IPC__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      os: 'linux'
    }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

std::string freeze_script() { return kFreeze; }

std::string bridge_script(const std::string& invoke_key, const std::string& isolation_scheme,
                          const std::string& ipc_scheme) {
  std::string s = kBridge;
  replace_all(s, "@INVOKE_KEY@", invoke_key);
  replace_all(s, "@ISOLATION_URL@", isolation_scheme + "://localhost/index.html");
  replace_all(s, "@IPC_SCHEME@", ipc_scheme);
  return s;
}

}  // namespace corvane::platform
