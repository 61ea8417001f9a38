// Runs in the app's page under the real-window test of the store node: the
// wallet on disk is paired with a store node and locked. Unlocks it, opens
// the Store node section, waits for the node's card to show its signer
// signing, approves a pasted invoice out of the node and then a pasted
// approval link. Reports each step as one line through the test's message
// handler.
(function () {
  'use strict';
  const { say, sleep, waitFor, byText, has, exact, nav, field, type, need, shot } = corvaneProbe;
  const PASSWORD = '__PASSWORD__';
  const INVOICE = '__INVOICE__';
  const APPROVAL = '__APPROVAL__';
  const step = (name, fn) => corvaneProbe.step(name, fn, true);

  (async () => {
    (await step('unlocked', async () => {
      need(await waitFor(() => byText('h2', 'Welcome back'), 30000), 'Welcome back');
      type(need(field('Password'), 'Password field'), PASSWORD);
      need(exact('Unlock'), 'Unlock').click();
      need(await waitFor(() => exact('Lock wallet'), 90000), 'Lock wallet');
    })) &&
      (await step('store node opened', async () => {
        need(nav('Store node'), 'Store node').click();
        need(
          await waitFor(() => document.querySelector('.topbar h1')?.textContent === 'Store node', 5000),
          'the section',
        );
        need(await waitFor(() => document.querySelector('.hosted-node'), 5000), 'the node card');
      })) &&
      (await step('card shows signing', async () => {
        // The signer was restarted at unlock; the card polls every 5 s.
        need(
          await waitFor(() => document.querySelector('[data-testid="signer-badge"]')?.textContent === 'Signing', 30000),
          'Signing',
        );
        await shot('store-node-signing');
      })) &&
      (await step('invoice approved', async () => {
        need(document.querySelector('.hosted-approve summary'), 'the approval panel').click();
        type(need(await waitFor(() => field('Invoice'), 5000), 'Invoice field'), INVOICE);
        need(await waitFor(() => exact('Approve'), 5000), 'Approve').click();
        need(await waitFor(() => has('Amount0.015 CRVN') && has('Payee'), 5000), 'the invoice review');
        await shot('store-node-invoice');
        need(exact('Approve 0.015 CRVN'), 'Approve 0.015 CRVN').click();
        need(
          await waitFor(
            () => has('Approved: the node may pay 0.015 CRVN for this invoice in the next 10 minutes.'),
            30000,
          ),
          'the approval',
        );
      })) &&
      (await step('approval link approved', async () => {
        type(need(field('Pairing or approval link'), 'link field'), APPROVAL);
        need(await waitFor(() => exact('Continue'), 5000), 'Continue').click();
        need(await waitFor(() => byText('h2', 'Add funds to a channel?'), 5000), 'the approval view');
        need(await waitFor(() => exact('Approve 2.5 CRVN'), 5000), 'Approve 2.5 CRVN').click();
        need(
          await waitFor(() => has('Approved. Go back to Corvane Pay and finish there within 10 minutes.'), 30000),
          'the approval',
        );
        await shot('store-node-approved');
      }));
    say('done');
  })();
})();
