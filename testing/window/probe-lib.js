// Helpers the real-window probes share. A test script puts this file ahead of
// its probe in the one script the window runs, so the probe finds them in
// `corvaneProbe`.
const corvaneProbe = (() => {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Errors the page raises or logs reach the test's output, which a failed
  // test prints.
  window.addEventListener('error', (e) => say(`error: ${e.message} at ${e.filename}:${e.lineno}`));
  window.addEventListener('unhandledrejection', (e) =>
    say(`unhandled rejection: ${e.reason && e.reason.stack ? e.reason.stack : e.reason}`),
  );
  const logError = console.error.bind(console);
  console.error = (...args) => {
    say(
      `console error: ${args
        .map((a) => (a && a.stack ? a.stack : String(a)))
        .join(' ')
        .slice(0, 2000)}`,
    );
    logError(...args);
  };
  const waitFor = async (find, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) return null;
      await sleep(50);
    }
  };
  // Only what a person can act on: the first screen is shown inert from the
  // page's markup until the screens take it over, and a click there is lost.
  const live = (e) => !e.closest('[inert]');
  const byText = (selector, text) =>
    [...document.querySelectorAll(selector)].find((e) => live(e) && e.textContent.trim() === text);
  const has = (text) => document.body.textContent.includes(text);
  const exact = (name) =>
    [...document.querySelectorAll('button')].find((b) => live(b) && !b.disabled && b.textContent.trim() === name);
  const nav = (name) =>
    [...document.querySelectorAll('nav .nav-item')].find((b) => b.querySelector('.nav-label')?.textContent === name);
  const field = (label) => {
    const l = [...document.querySelectorAll('label')].find((x) => live(x) && x.textContent.trim() === label);
    return l && (l.control || document.getElementById(l.htmlFor));
  };
  // React reads the value through the element's own setter and an input event.
  const type = (input, value) => {
    const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set;
    set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  // Runs one step and reports how it went; with `showPage` a failure also
  // reports the start of the page's text.
  const step = async (name, fn, showPage = false) => {
    try {
      await fn();
      say(`step ${name} ok`);
      return true;
    } catch (e) {
      say(`step ${name} failed: ${e && e.message ? e.message : e}`);
      if (showPage) {
        const text = document.body.textContent.trim();
        say(
          text
            ? `page text: ${text.slice(0, 600)}`
            : `page is empty: ${location.href} ${document.body.innerHTML.slice(0, 800)}`,
        );
      }
      return false;
    }
  };
  const need = (v, what) => {
    if (!v) throw new Error(`${what} not found`);
    return v;
  };
  // Tells the test the page is ready for its screenshot, and waits while it is taken.
  const shot = async (name) => {
    say(`ready-for-screenshot ${name}`);
    await sleep(1500);
  };
  return { say, sleep, waitFor, live, byText, has, exact, nav, field, type, step, need, shot };
})();
