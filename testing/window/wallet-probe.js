// Runs in the app's page under the real-window test of the wallet's first
// start: creates a wallet through the onboarding screens as a person would
// (phrase, quiz, password), locks it, and on the second start unlocks it.
// Reports each step as one line through the test's message handler.
(function () {
  'use strict';
  const { say, sleep, waitFor, live, byText, field, type, step, need } = corvaneProbe;
  const PHASE = '__PHASE__';
  const PASSWORD = 'a long window password';
  const button = (name) =>
    [...document.querySelectorAll('button')].find(
      (b) =>
        live(b) &&
        !b.disabled &&
        (b.getAttribute('aria-label') === name ||
          b.textContent.trim() === name ||
          b.textContent.trim().startsWith(name)),
    );

  (async () => {
    if (PHASE === 'first') {
      (await step('onboarding shown', async () => {
        need(await waitFor(() => byText('h2', 'Get started'), 20000), 'Get started');
        // Time for the test's screenshot of the first screen.
        say('onboarding visible');
        await sleep(1500);
      })) &&
        (await step('phrase shown', async () => {
          need(button('Create a new wallet'), 'create button').click();
          need(await waitFor(() => document.querySelectorAll('.words .word').length === 24, 5000), '24 words');
        })) &&
        (await step('quiz answered', async () => {
          const words = [...document.querySelectorAll('.words .word')].map((w) =>
            w.textContent.trim().replace(/^\d+\.?\s*/, ''),
          );
          need(button('I have written them down'), 'written button').click();
          await waitFor(() => byText('h2', 'Check your backup'), 5000);
          for (const l of [...document.querySelectorAll('label')].filter((x) =>
            /^Word #\d+$/.test(x.textContent.trim()),
          )) {
            type(need(field(l.textContent.trim()), l.textContent), words[Number(l.textContent.trim().slice(6)) - 1]);
          }
          need(await waitFor(() => button('Continue'), 5000), 'enabled Continue').click();
        })) &&
        (await step('password chosen', async () => {
          type(need(await waitFor(() => field('Password'), 5000), 'Password field'), PASSWORD);
          type(need(field('Repeat password'), 'Repeat field'), PASSWORD);
          need(await waitFor(() => button('Create wallet'), 5000), 'Create wallet').click();
        })) &&
        (await step('unlocked shell shown', async () =>
          need(await waitFor(() => button('Lock wallet'), 60000), 'Lock wallet'),
        ));
      say('ready-for-screenshot unlocked');
    } else {
      (await step('asks for its password', async () =>
        need(await waitFor(() => byText('h2', 'Welcome back'), 20000), 'Welcome back'),
      )) &&
        (await step('wrong password refused', async () => {
          type(need(field('Password'), 'Password field'), 'not the password');
          need(button('Unlock'), 'Unlock').click();
          need(await waitFor(() => byText('p, div, span', 'Wrong password.'), 60000), 'Wrong password.');
        })) &&
        (await step('unlocks with its password', async () => {
          type(need(field('Password'), 'Password field'), PASSWORD);
          need(button('Unlock'), 'Unlock').click();
          need(await waitFor(() => button('Lock wallet'), 60000), 'Lock wallet');
        }));
      say('ready-for-screenshot second');
    }
  })();
})();
