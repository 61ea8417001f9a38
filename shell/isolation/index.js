// The isolation frame's hook: the first of two filters on the page's
// command calls. Only what the wallet itself sends may leave the web view;
// the grant table narrows the prefixes further on the native side.
(function () {
  'use strict';
  var ALLOWED_COMMANDS = ['hosted_signer_start', 'hosted_signer_status', 'hosted_signer_stop', 'hosted_signer_key'];
  var ALLOWED_PREFIXES = [
    'plugin:store|',
    'plugin:dialog|open',
    'plugin:dialog|save',
    'plugin:dialog|message',
    'plugin:fs|read_text_file',
    'plugin:fs|write_text_file',
    'plugin:http|',
    'plugin:event|',
    'plugin:resources|close',
    'plugin:window|',
    'plugin:app|',
    'plugin:opener|open_url',
    'plugin:deep-link|get_current',
  ];
  function ipcAllowlistHook(payload) {
    var cmd = payload ? payload.cmd : undefined;
    if (ALLOWED_COMMANDS.indexOf(cmd) !== -1) return payload;
    if (typeof cmd === 'string') {
      for (var i = 0; i < ALLOWED_PREFIXES.length; i++) {
        if (cmd.indexOf(ALLOWED_PREFIXES[i]) === 0) return payload;
      }
    }
    console.warn('blocked IPC command', cmd);
    return null;
  }
  window.__corvaneIsolationHook = ipcAllowlistHook;
})();
