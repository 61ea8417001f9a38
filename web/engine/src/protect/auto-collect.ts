// What the automatic run collects by itself: the payments in flight and the
// subscription periods that have become the account's. It sits above both,
// which it reads, and adds its step to the automatic run after the claims of
// recallable payments.
import { accountOr, type WalletContext } from '../base/context.js';
import { addStep, automaticRun } from '../base/extensions.js';
import { limited } from '../base/helpers.js';
import { confirmSend, type PreparedTx } from '../send/send.js';
import { NATIVE_HEX } from './guard-spend.js';
import { protectAction, protectedPayments, type ProtectAction, type ProtectedKind } from './in-flight.js';
import { guardsActive, recallMemory } from './recall-terms.js';
import { prepareSubscriptionCollect, prepareSubscriptionReturn, subscriptions } from './subscriptions.js';

const COLLECT: Record<ProtectedKind, ProtectAction> = {
  escrow: 'escrowCollect',
  hold: 'holdCollect',
  cooling: 'coolingCollect',
  recovery: 'recoveryCollect',
};

async function collectDue(ctx: WalletContext, account: number): Promise<string[]> {
  if (ctx.vault.isLocked) return [];
  const errors = recallMemory(ctx).claimErrors;
  const sent: string[] = [];
  const attempt = async (key: string, prepare: () => Promise<PreparedTx>) => {
    if (ctx.vault.isLocked) return;
    try {
      const r = await confirmSend(ctx, await prepare());
      sent.push(r.txid);
      errors.delete(key);
    } catch (e) {
      errors.set(key, e instanceof Error ? e.message : String(e));
    }
  };
  const due = (await protectedPayments(ctx, { account })).filter((e) => e.canCollect && e.asset === NATIVE_HEX);
  for (const e of due) await attempt(e.txid, () => protectAction(ctx, COLLECT[e.kind], e.txid, { account }));
  let subs: Awaited<ReturnType<typeof subscriptions>> = [];
  try {
    subs = await subscriptions(ctx, { account });
  } catch {
    subs = [];
  }
  for (const s of subs.filter((x) => (x.canCollect || x.canReturn) && x.asset === NATIVE_HEX)) {
    await attempt(`sub:${s.txid}`, () =>
      s.canCollect
        ? prepareSubscriptionCollect(ctx, s.txid, { account })
        : prepareSubscriptionReturn(ctx, s.txid, { account }),
    );
  }
  return sent;
}

export function autoCollectProtected(ctx: WalletContext, options: { account?: number } = {}): Promise<string[]> {
  const account = accountOr(ctx, options.account);
  return automaticRun(ctx, () => collectDue(ctx, account));
}

export function install(ctx: WalletContext): void {
  addStep(ctx, 'autoClaim', 'in-flight', async (client, account) => {
    if (!(await guardsActive(ctx, limited(ctx, client)))) return;
    // A node that fails the listing leaves nothing to collect this time.
    await collectDue(ctx, account).catch(() => undefined);
  });
}
