// Runs in the app's page under the real-window test of paying: restores a
// wallet, points it at the test's devnode, shows its address, waits for the
// coins the test sends it, pays another address through the preview and the
// confirmation, and waits for the payment to settle in Activity. Reports each
// step as one line through the test's message handler.
(function () {
  'use strict';
  const { say, sleep, waitFor, live, byText, exact, nav, field, type, step, need, shot } = corvaneProbe;
  const NODE = '__NODE__';
  const PAYEE = '__PAYEE__';
  const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
  const PASSWORD = 'a long window password';
  // Asks for a fresh sync until the page shows what is awaited.
  const refreshUntil = async (find, ms) =>
    waitFor(() => {
      const found = find();
      if (!found) exact('Refresh')?.click();
      return found;
    }, ms);

  (async () => {
    (await step('wallet restored', async () => {
      need(await waitFor(() => byText('h2', 'Get started'), 20000), 'Get started');
      need(
        [...document.querySelectorAll('button')].find(
          (b) => live(b) && b.textContent.includes('Restore with a recovery phrase'),
        ),
        'restore',
      ).click();
      type(need(await waitFor(() => document.querySelector('textarea'), 5000), 'phrase field'), PHRASE);
      need(await waitFor(() => exact('Continue'), 5000), 'Continue').click();
      type(need(await waitFor(() => field('Password'), 5000), 'Password field'), PASSWORD);
      type(need(field('Repeat password'), 'Repeat field'), PASSWORD);
      need(await waitFor(() => exact('Create wallet'), 5000), 'Create wallet').click();
      need(await waitFor(() => exact('Lock wallet'), 60000), 'Lock wallet');
    })) &&
      (await step('node chosen', async () => {
        need(nav('Settings'), 'Settings').click();
        need(
          await waitFor(
            () => [...document.querySelectorAll('[role=radio]')].find((r) => r.textContent === 'regtest'),
            5000,
          ),
          'regtest',
        ).click();
        need(
          await waitFor(
            () =>
              [...document.querySelectorAll('[role=radio][aria-checked=true]')].find(
                (r) => r.textContent === 'regtest',
              ),
            10000,
          ),
          'regtest chosen',
        );
        type(need(field('Node URL'), 'Node URL'), NODE);
        need(await waitFor(() => exact('Save and test'), 5000), 'Save and test').click();
        await sleep(300);
        need(await waitFor(() => exact('Save and test'), 20000), 'the node saved');
      })) &&
      (await step('address shown', async () => {
        need(nav('Receive'), 'Receive').click();
        const a = need(
          await waitFor(() => document.querySelector('[data-testid="receive-address"] .address'), 5000),
          'address',
        );
        need(document.querySelector('svg[aria-label="QR code of the address"]'), 'QR code');
        say(`address ${a.getAttribute('aria-label')}`);
      })) &&
      (await step(
        'balance shown',
        async () => {
          need(nav('Overview'), 'Overview').click();
          need(
            await refreshUntil(
              () => document.querySelector('[data-testid="total-balance"]')?.textContent === '10 CRVN',
              90000,
            ),
            'a balance of 10 CRVN',
          );
          await shot('overview');
        },
        true,
      )) &&
      (await step('preview shown', async () => {
        need(nav('Send'), 'Send').click();
        type(need(await waitFor(() => field('To'), 5000), 'To'), PAYEE);
        type(need(field('Amount (CRVN)'), 'Amount'), '1.5');
        need(await waitFor(() => exact('Review'), 5000), 'Review').click();
        need(await waitFor(() => byText('h2', 'Review and confirm'), 30000), 'the review');
        need(byText('h3', 'Your balance changes'), 'the preview');
        await shot('preview');
      })) &&
      (await step('payment sent', async () => {
        const ack = [...document.querySelectorAll('label.checkbox')].find((l) =>
          l.textContent.includes('I understand the warnings'),
        );
        if (ack) ack.querySelector('input').click();
        need(await waitFor(() => exact('Confirm and send'), 5000), 'Confirm and send').click();
        need(await waitFor(() => byText('h2', 'Payment sent'), 30000), 'Payment sent');
      })) &&
      (await step('activity settled', async () => {
        need(exact('View in Activity'), 'View in Activity').click();
        need(
          await refreshUntil(
            () =>
              [...document.querySelectorAll('.activity-row')].find(
                (r) =>
                  r.getAttribute('aria-label').startsWith('Sent, confirmed') && /1 confirmation$/.test(r.textContent),
              ),
            90000,
          ),
          'the settled payment',
        );
        await shot('activity');
      }));
    say('done');
  })();
})();
