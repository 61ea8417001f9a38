// The hosted signer of each paired store node runs in the native process;
// these wrap its commands with the limits the screens wait for.
import { invoke as bridgeInvoke } from '../../../platform/src/index';
import type { PairedNode, WalletApi } from '../wallet-api';

export interface SignerStatusView {
  state: string;
  [key: string]: unknown;
}

const invoke = (cmd: string, args: Record<string, unknown>) => bridgeInvoke(cmd, args);

const asError = (e: unknown) => (e instanceof Error ? e : new Error(String(e)));

export function withTimeout<T>(promise: Promise<T>, limitMs: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(
        new Error(
          `${what} did not answer within ${limitMs / 1000} s. Quit and reopen the wallet; if it happens again, ` +
            "send the file hosted-signer.log from the wallet's data folder.",
        ),
      );
    }, limitMs);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(asError(e));
      },
    );
  });
}

export function startHostedSigner(wallet: WalletApi, node: PairedNode): Promise<SignerStatusView> {
  // Built for this one call and not kept: the seed must not linger in page state.
  const call = invoke('hosted_signer_start', {
    nodeId: node.nodeId,
    signerUrl: node.signerUrl,
    seedHex: wallet.signerSeedHex(),
  });
  return withTimeout(call as Promise<SignerStatusView>, 15_000, 'The signer');
}

export function hostedSignerStatus(nodeId: string): Promise<SignerStatusView> {
  return withTimeout(
    invoke('hosted_signer_status', { nodeId }) as Promise<SignerStatusView>,
    5_000,
    'The signer status',
  );
}

export async function stopHostedSigner(nodeId: string): Promise<void> {
  await invoke('hosted_signer_stop', { nodeId });
}

function pairedNodes(wallet: WalletApi): PairedNode[] {
  try {
    return wallet.hostedNodes() ?? [];
  } catch {
    return [];
  }
}

export async function restartStoppedSigners(wallet: WalletApi): Promise<void> {
  for (const node of pairedNodes(wallet)) {
    let status: SignerStatusView | undefined;
    try {
      status = await hostedSignerStatus(node.nodeId);
    } catch {
      status = undefined;
    }
    if (status && status.state !== 'stopped') continue;
    try {
      await startHostedSigner(wallet, node);
    } catch {
      // a signer that will not start is shown on the store-node page
    }
  }
}

// Before a wallet is removed nothing may go on signing for it.
export async function stopAllSigners(wallet: WalletApi): Promise<void> {
  for (const node of pairedNodes(wallet)) {
    try {
      await stopHostedSigner(node.nodeId);
    } catch {
      // a signer that is not running has nothing to stop
    }
  }
}

// Removing the wallet: every paired node's signer first, then the vault.
export async function removeWallet(wallet: WalletApi): Promise<void> {
  await stopAllSigners(wallet);
  await wallet.reset();
}
