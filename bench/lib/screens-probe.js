// Runs in the wallet's page for the window benchmark: reports when the
// onboarding is painted, restores a wallet, locks it, and times the unlock
// from the password's submission to the unlocked shell. Then, when the harness
// set window.__benchCycles to N before this script, locks and unlocks N times more through the
// screens, saying "measure K" before the first cycle (K = 0) and after
// cycles 1 and N, each once the page has been idle long enough for its collector to run, and "cycles-done" at the end.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (find, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const f = find();
      if (f || Date.now() > end) return f;
      await sleep(10);
    }
  };
  const heading = (t) => [...document.querySelectorAll('h2')].find((h) => h.textContent.trim() === t);
  // The first screen is painted from the page's markup, inert until the
  // screens take it over: a button counts once a person could press it.
  const button = (name) =>
    [...document.querySelectorAll('button')].find(
      (b) =>
        !b.closest('[inert]') &&
        !b.disabled &&
        (b.textContent.trim() === name || b.textContent.trim().startsWith(name)),
    );
  const field = (re) => {
    const l = [...document.querySelectorAll('label')].find((x) => re.test(x.textContent.trim()));
    return l && (l.control || document.getElementById(l.htmlFor));
  };
  const type = (input, value) => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const PASSWORD = 'a long benchmark password';
  // Long enough for the page's collector to give back what an unlock used.
  const IDLE_MS = 10000;
  const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';

  // Resolves in the task that makes `find` true, as the bare page's own
  // script counts its frames from the task it runs in: a poll would add up
  // to its interval, and often a frame, to the page's figure.
  const appears = (find, ms) =>
    new Promise((resolve) => {
      const found = find();
      if (found) return resolve(found);
      const seen = new MutationObserver(() => {
        const f = find();
        if (f) done(f);
      });
      const timer = setTimeout(() => done(find()), ms);
      const done = (f) => {
        seen.disconnect();
        clearTimeout(timer);
        resolve(f);
      };
      seen.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    });

  (async () => {
    if (!(await appears(() => heading('Get started'), 30000))) return say('bench failed: no onboarding');
    // Two frames: the screen has been laid out and painted.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    say(`painted ${Math.round(now() * 1e6)}`);
    const restore = await appears(() => button('Restore with a recovery phrase'), 30000);
    if (!restore) return say('bench failed: the onboarding never became live');
    say(`interactive ${Math.round(now() * 1e6)}`);
    restore.click();
    type(await waitFor(() => field(/^Recovery phrase/), 5000), PHRASE);
    (await waitFor(() => button('Continue'), 5000)).click();
    type(await waitFor(() => field(/^Password$/), 5000), PASSWORD);
    type(field(/^Repeat password$/), PASSWORD);
    (await waitFor(() => button('Create wallet'), 5000)).click();
    (await waitFor(() => button('Lock wallet'), 60000)).click();
    type(await waitFor(() => heading('Welcome back') && field(/^Password$/), 10000), PASSWORD);
    const t0 = now();
    button('Unlock').click();
    if (!(await waitFor(() => button('Lock wallet'), 60000))) return say('bench failed: no unlock');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    say(`unlocked ${(now() - t0).toFixed(1)}`);

    const cycles = window.__benchCycles ?? 0;
    const measure = async (k) => {
      await sleep(IDLE_MS);
      say(`measure ${k}`);
      // The harness reads the memory now; nothing runs meanwhile.
      await sleep(2000);
    };
    if (cycles) await measure(0);
    for (let k = 1; k <= cycles; k++) {
      (await waitFor(() => button('Lock wallet'), 60000)).click();
      type(await waitFor(() => heading('Welcome back') && field(/^Password$/), 10000), PASSWORD);
      button('Unlock').click();
      if (!(await waitFor(() => button('Lock wallet'), 60000))) return say(`bench failed: no unlock in cycle ${k}`);
      if (k === 1 || k === cycles) await measure(k);
    }
    if (cycles) say('cycles-done');
  })();
})();
