// @vitest-environment happy-dom
import { act, StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Wallet, WalletError } from '../../engine/src/index';
import { vaultRecordStored } from '../../engine/src/vault/record';
import { MemoryStore } from '../../engine/test/support';
import { normalizeMnemonic } from '../../sdk/src/mnemonic';
import { Money } from '../src/app/money';
import { DiscreetProvider, DISCREET_KEY, UpdateProvider, WalletProvider } from '../src/app/providers';
import { SyncStatus } from '../src/app/shell';
import { RootSwitch } from '../src/root';
import type { WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, key, render, settle, text, type, until } from './dom';
import { renderInWallet, walletBase } from './fake-wallet';

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const PASSWORD = 'correct horse';

interface World {
  bridge: BridgeDouble;
  state: MemoryStore;
  vault: MemoryStore;
  watch: MemoryStore;
  fetched: string[];
  wallet?: WalletApi;
}

function world(): World {
  const w: World = {
    bridge: new BridgeDouble(),
    state: new MemoryStore(),
    vault: new MemoryStore(),
    watch: new MemoryStore(),
    fetched: [],
  };
  return w;
}

async function openReal(w: World): Promise<WalletApi> {
  w.wallet ??= (await Wallet.open({
    storage: w.state,
    secureStorage: w.vault,
    kdf: { N: 1024 },
    minN: 1024,
    fetch: async (url: RequestInfo | URL) => {
      w.fetched.push(String(url));
      throw new TypeError('Failed to fetch');
    },
  })) as WalletApi;
  return w.wallet;
}

// With `first`, the first screen reads the vault's file (`probe`) and the
// engine opens only once `gate` resolves.
async function mount(
  w: World,
  now?: () => number,
  first?: { probe: () => Promise<boolean>; gate: () => Promise<void> },
) {
  const open = first ? () => first.gate().then(() => openReal(w)) : () => openReal(w);
  return render(
    <StrictMode>
      <DiscreetProvider>
        <WalletProvider open={open} {...(now ? { now } : {})} {...(first ? { probe: first.probe } : {})}>
          <UpdateProvider readVersion={async () => '0.1.32'} downloadsUrl="">
            <RootSwitch watchOnlyStore={w.watch} />
          </UpdateProvider>
        </WalletProvider>
      </DiscreetProvider>
    </StrictMode>,
  );
}

// Through onboarding to the created wallet's main window, or to the click on
// "Create wallet" alone.
async function restore(w: World, phrase: string, password = PASSWORD, waitForMain = true) {
  await until(() => text().includes('Get started'), 'onboarding');
  await click(button(/Restore with a recovery phrase/));
  await until(() => text().includes('Restore wallet'), 'the restore step');
  await type(field(/^Recovery phrase/), phrase);
  await click(button('Continue'));
  await type(field('Password'), password);
  await type(field('Repeat password'), password);
  await click(button('Create wallet'));
  if (waitForMain) await until(() => text().includes('Lock wallet'), 'the main window');
}

beforeEach(() => localStorage.clear());
afterEach(() => cleanup());

describe('first start', () => {
  it('shows onboarding and switches to the build network without asking the node', async () => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    expect(text()).toContain('Set up this computer as a wallet. Nothing is stored until you choose a password.');
    expect(w.wallet!.network.name).toBe('testnet');
    expect(w.fetched).toEqual([]);
    expect(w.vault.data.size).toBe(0);
  });

  it('creates a wallet through the phrase, the quiz and the password', async () => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    await click(button(/Create a new wallet/));
    await until(() => text().includes('Your recovery phrase'), 'the new phrase');
    const words = [...document.querySelectorAll('.words .word')].map((e) => e.textContent ?? '');
    expect(words).toHaveLength(24);
    await click(button('I have written them down'));
    const labels = [...document.querySelectorAll('label')]
      .map((l) => l.textContent ?? '')
      .filter((l) => l.startsWith('Word #'));
    expect(labels).toHaveLength(3);
    expect(button('Continue').disabled).toBe(true);
    // A wrong word says so; the start of the right one does not.
    const first = labels[0]!;
    const want = words[Number(first.slice(6)) - 1]!;
    const wrong = want === 'zoo' ? 'abandon' : 'zoo';
    await type(field(first), wrong);
    expect(text()).toContain(`This is not w${first.slice(1)} of your phrase. Check what you wrote down.`);
    await type(field(first), want.slice(0, 2));
    expect(text()).not.toContain('of your phrase.');
    for (const l of labels) await type(field(l), `  ${words[Number(l.slice(6)) - 1]!.toUpperCase()} `);
    expect(button('Continue').disabled).toBe(false);
    await click(button('Continue'));
    await type(field('Password'), 'short');
    expect(text()).toContain('At least 8 characters');
    await type(field('Password'), PASSWORD);
    await type(field('Repeat password'), PASSWORD + 'x');
    expect(text()).toContain('Passwords do not match');
    expect(button('Create wallet').disabled).toBe(true);
    await type(field('Repeat password'), PASSWORD);
    await click(button('Create wallet'));
    await until(() => text().includes('Lock wallet'), 'the main window');
    expect(text()).toContain('Corvane testnet: coins here have no value.');
    expect((await w.wallet!.exportMnemonic(PASSWORD)).mnemonic).toBe(words.join(' '));
  });

  it('says why a new phrase could not be made, and a later click makes one', async () => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    const random = vi.spyOn(crypto, 'getRandomValues').mockImplementationOnce(() => {
      throw new Error('No random source');
    });
    await click(button(/Create a new wallet/));
    await until(() => text().includes('No random source'), 'the error');
    expect(text()).toContain('Get started');
    random.mockRestore();
    await click(button(/Create a new wallet/));
    await until(() => text().includes('Your recovery phrase'), 'the new phrase');
    expect(document.querySelectorAll('.words .word')).toHaveLength(24);
  });

  it.each<[string, string, boolean]>([
    ['eight characters outside the basic plane', '😀'.repeat(8), true],
    ['seven of them', '😀'.repeat(7), false],
    ['eight plain ones', 'abcdefgh', true],
  ])('password of %s', async (_, pw, accepted) => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    await click(button(/Restore with a recovery phrase/));
    await until(() => text().includes('Restore wallet'), 'the restore step');
    await type(field(/^Recovery phrase/), PHRASE);
    await click(button('Continue'));
    await type(field('Password'), pw);
    await type(field('Repeat password'), pw);
    expect(button('Create wallet').disabled).toBe(!accepted);
    expect(text().includes('At least 8 characters')).toBe(!accepted);
  });

  it('names the word of a phrase that is not in the list', async () => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    await click(button(/Restore with a recovery phrase/));
    await until(() => text().includes('Restore wallet'), 'the restore step');
    const typo = PHRASE.replace('abandon abandon abandon', 'abandon abandon abandn');
    // The word being typed is not judged yet.
    await type(field(/^Recovery phrase/), 'abandon aban');
    expect(text()).not.toContain('is not in the list');
    await type(field(/^Recovery phrase/), typo.split(' ').slice(0, 4).join(' '));
    expect(text()).toContain('Word 3, "abandn", is not in the list of recovery words.');
    await type(field(/^Recovery phrase/), typo);
    expect(text()).toContain(
      'Not a valid phrase: check each word and their order. Word 3, "abandn", is not in the list of recovery words.',
    );
    expect(button('Continue').disabled).toBe(true);
    // Twelve known words in a wrong order are told apart from a typo.
    await type(field(/^Recovery phrase/), PHRASE.replace('about', 'abandon'));
    expect(text()).toContain('Not a valid phrase: check each word and their order.');
    expect(text()).not.toContain('is not in the list');
  });

  it('restores 12 words with odd spacing and capitals, stored normalised', async () => {
    const w = world();
    await mount(w);
    await until(() => text().includes('Get started'), 'onboarding');
    await click(button(/Restore with a recovery phrase/));
    await until(() => text().includes('Restore wallet'), 'the restore step');
    const odd = `  Abandon\tabandon  ABANDON abandon\nabandon abandon abandon abandon abandon abandon abandon  About  `;
    await type(field(/^Recovery phrase/), odd.replace('About', 'zoo'));
    expect(text()).toContain('Recovery phrase (12 words)');
    expect(text()).toContain('Not a valid phrase: check each word and their order.');
    expect(button('Continue').disabled).toBe(true);
    await type(field(/^Recovery phrase/), odd);
    expect(text()).not.toContain('Not a valid phrase');
    await click(button('Continue'));
    await type(field('Password'), PASSWORD);
    await type(field('Repeat password'), PASSWORD);
    await click(button('Create wallet'));
    await until(() => text().includes('Lock wallet'), 'the main window');
    expect((await w.wallet!.exportMnemonic(PASSWORD)).mnemonic).toBe(normalizeMnemonic(odd));
  });
});

describe('the first screen before the engine opens', () => {
  // The engine opens only once the gate does; the first screen reads the vault's file.
  const gated = (w: World) => {
    let release = () => undefined as void;
    const gate = new Promise<void>((r) => (release = r));
    return { first: { probe: () => vaultRecordStored(w.vault), gate: () => gate }, release };
  };

  it('shows onboarding, and a wallet created before the engine has opened is made on the build network', async () => {
    const w = world();
    const { first, release } = gated(w);
    await mount(w, undefined, first);
    await until(() => text().includes('Get started'), 'onboarding');
    expect(w.wallet).toBeUndefined();
    await restore(w, PHRASE, PASSWORD, false);
    await settle();
    expect(w.vault.data.size).toBe(0);
    release();
    await until(() => text().includes('Lock wallet'), 'the main window');
    expect(w.wallet!.network.name).toBe('testnet');
  });

  // A wallet created in an earlier start, its files kept for the next.
  const stored = async (): Promise<World> => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    cleanup();
    return { ...world(), state: w.state, vault: w.vault, watch: w.watch };
  };

  it('shows the unlock screen for a stored vault, and an unlock waits for the engine', async () => {
    const again = await stored();
    const { first, release } = gated(again);
    await mount(again, undefined, first);
    await until(() => text().includes('Welcome back'), 'the unlock screen');
    expect(again.wallet).toBeUndefined();
    await type(field('Password'), PASSWORD);
    await click(button('Unlock'));
    expect(button('Unlocking…')).toBeTruthy();
    release();
    await until(() => text().includes('Lock wallet'), 'the main window');
    expect(again.wallet!.isLocked).toBe(false);
  });

  it('says so when the engine fails to open, and opens it on the next try', async () => {
    const again = await stored();
    let fail = true;
    await mount(again, undefined, {
      probe: () => vaultRecordStored(again.vault),
      gate: async () => {
        if (fail) throw new Error('the engine failed to load');
      },
    });
    await until(() => text().includes('Welcome back'), 'the unlock screen');
    await type(field('Password'), PASSWORD);
    await click(button('Unlock'));
    await until(() => text().includes('the engine failed to load'), 'the failure');
    fail = false;
    await click(button('Unlock'));
    await until(() => text().includes('Lock wallet'), 'the main window');
  });
});

describe('lock and unlock', () => {
  it('locks, refuses a wrong password and unlocks with the right one', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await click(button('Lock wallet'));
    await until(() => text().includes('Welcome back'), 'the unlock screen');
    expect(button('Unlock').disabled).toBe(true);
    await type(field('Password'), 'not the password');
    await click(button('Unlock'));
    await until(() => text().includes('Wrong password.'), 'the refusal');
    await type(field('Password'), PASSWORD);
    await click(button('Unlock'));
    await until(() => text().includes('Lock wallet'), 'the main window again');
  });

  it('stops every paired signer before removing a forgotten wallet', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    const order: string[] = [];
    Object.assign(w.wallet!, {
      hostedNodes: () => [
        { nodeId: 'a'.repeat(64), signerUrl: 'wss://a' },
        { nodeId: 'b'.repeat(64), signerUrl: 'wss://b' },
      ],
    });
    w.bridge.on('hosted_signer_stop', (a) => void order.push(`stop ${String(a.nodeId).slice(0, 1)}`));
    const reset = w.wallet!.reset.bind(w.wallet!);
    w.wallet!.reset = async () => {
      order.push('reset');
      await reset();
    };
    await click(button('Lock wallet'));
    await until(() => text().includes('Welcome back'), 'the unlock screen');
    await click(button('Forgot password?'));
    expect(text()).toContain('The password cannot be recovered.');
    await w.watch.set('account', '{"xpub":"x"}');
    await click(button('Remove wallet and restore'));
    await until(() => order.includes('reset'), 'the reset');
    expect(order).toEqual(['stop a', 'stop b', 'reset']);
    expect(await w.wallet!.hasVault()).toBe(false);
    // The watch-only account is not the wallet's to remove.
    expect(w.watch.data.get('account')).toBe('{"xpub":"x"}');
  });
});

describe('main window', () => {
  it('restarts only stopped or silent signers, once per opening even in strict mode', async () => {
    const w = world();
    const wallet = await openReal(w);
    const nodes = ['a', 'b', 'c'].map((c) => ({ nodeId: c.repeat(64), signerUrl: `wss://${c}` }));
    Object.assign(wallet, { hostedNodes: () => nodes, signerSeedHex: () => '11'.repeat(32) });
    w.bridge.on('hosted_signer_status', (a) => {
      const id = String(a.nodeId)[0];
      if (id === 'a') return { state: 'running' };
      if (id === 'b') return { state: 'stopped' };
      throw new Error('no such signer');
    });
    const starts: unknown[] = [];
    w.bridge.on('hosted_signer_start', (a) => {
      starts.push(a);
      throw new Error('will not start');
    });
    await mount(w);
    await restore(w, PHRASE);
    await settle(10);
    expect(starts.map((s) => (s as { nodeId: string }).nodeId[0])).toEqual(['b', 'c']);
    expect(starts[0]).toEqual({ nodeId: 'b'.repeat(64), signerUrl: 'wss://b', seedHex: '11'.repeat(32) });
  });

  it('follows launch links and shortcuts', async () => {
    const w = world();
    w.bridge.on('plugin:deep-link|get_current', () => ['corvane:tcrvn1x?amount=1', 'corvane://hosted-approve?a=1']);
    await mount(w);
    await restore(w, PHRASE);
    await until(() => document.querySelector('.topbar h1')?.textContent === 'Store node', 'the store-node page');
    w.bridge.emit('deep-link://new-url', ['duvuvevovo:abc']);
    await settle();
    expect(document.querySelector('.topbar h1')?.textContent).toBe('Instant payments');
    const e = await key({ key: '9', ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(document.querySelector('.topbar h1')?.textContent).toBe('Private');
    expect(document.querySelector('nav')?.textContent).not.toContain('Private');
    expect((await key({ key: '0', ctrlKey: true })).defaultPrevented).toBe(false);
    expect((await key({ key: '1', ctrlKey: true, shiftKey: true })).defaultPrevented).toBe(false);
    expect(document.querySelector('.topbar h1')?.textContent).toBe('Private');
  });

  it('opens each section at its top and quits on Ctrl+Q', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    const main = document.querySelector('main.main') as HTMLElement;
    main.scrollTop = 400;
    expect(main.scrollTop).toBe(400);
    await click(button(/^Activity/));
    expect(main.scrollTop).toBe(0);
    const close = vi.spyOn(window, 'close').mockImplementation(() => undefined);
    expect((await key({ key: 'q', ctrlKey: true, shiftKey: true })).defaultPrevented).toBe(false);
    expect(close).not.toHaveBeenCalled();
    expect((await key({ key: 'q', ctrlKey: true })).defaultPrevented).toBe(true);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('shows a node that went away, its words, and the status once the node is back', async () => {
    const handlers = new Map<string, Array<(p: unknown) => void>>();
    let syncs = 0;
    const wallet = {
      ...walletBase(),
      on: (event: string, h: (p: unknown) => void) => {
        handlers.set(event, [...(handlers.get(event) ?? []), h]);
        return () => undefined;
      },
      lastSyncResult: () => ({ tipHeight: 3, syncedAt: 1_000, balances: [], activity: [] }),
      sync: async () => {
        syncs++;
        throw new WalletError('node-unreachable', 'cannot reach http://127.0.0.1:1');
      },
    } as unknown as WalletApi;
    const emit = async (event: string, payload: unknown) => {
      await act(async () => {
        for (const h of handlers.get(event) ?? []) h(payload);
      });
      await settle();
    };
    await renderInWallet(wallet, <SyncStatus now={() => 121_000} />);
    expect(text()).toBe('Block 3 · 2 min ago');
    // What the watcher reports the moment the node stops answering.
    await emit('error', new WalletError('node-unreachable', 'cannot reach http://127.0.0.1:1'));
    expect(text()).toBe('Node unreachable');
    expect(document.querySelector('.sync')?.getAttribute('title')).toBe(
      'Cannot reach the node. Check the node URL in Settings.',
    );
    // Other reports are not the node's status.
    await emit('sync', { tipHeight: 4, syncedAt: 121_000, balances: [], activity: [] });
    await emit('error', new Error('the backup could not be written'));
    expect(text()).toBe('Block 4 · just now');
    expect(syncs).toBe(0);
  });

  it('postpones the auto-lock at most once per 15 s of activity', async () => {
    const w = world();
    let t = 1_000_000;
    await mount(w, () => t);
    await restore(w, PHRASE);
    let touches = 0;
    const touch = w.wallet!.touch.bind(w.wallet!);
    w.wallet!.touch = () => {
      touches++;
      touch();
    };
    window.dispatchEvent(new Event('pointerdown'));
    t += 10_000;
    window.dispatchEvent(new Event('keydown'));
    expect(touches).toBe(1);
    t += 6_000;
    window.dispatchEvent(new Event('pointerdown'));
    expect(touches).toBe(2);
  });

  it('keeps discreet mode across a reload and hides amounts', async () => {
    const w = world();
    const first = await render(
      <DiscreetProvider>
        <Money value={123456789n} decimals={8} ticker="CRVN" />
      </DiscreetProvider>,
    );
    expect(text()).toContain('1.23456789 CRVN');
    expect(document.querySelector('.money-dim')?.textContent).toBe('456789');
    first.unmount();
    localStorage.setItem(DISCREET_KEY, '1');
    await render(
      <DiscreetProvider>
        <Money value={-5n} decimals={0} ticker="GOLD" />
      </DiscreetProvider>,
    );
    expect(text()).toBe('•••••• GOLD');
    void w;
  });
});

describe('settings', () => {
  it('keeps a node URL being typed when the wallet changes under it', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await click(button('Settings'));
    await until(() => text().includes('Node URL'), 'the settings');
    const saved = (field('Node URL') as HTMLInputElement).value;
    await type(field('Node URL'), 'http://127.0.0.1:9');
    // A change elsewhere in the wallet redraws the settings.
    await click([...document.querySelectorAll('[aria-label="Auto-lock"] [role=radio]')][1]!);
    await settle();
    expect((field('Node URL') as HTMLInputElement).value).toBe('http://127.0.0.1:9');
    expect(saved).not.toBe('http://127.0.0.1:9');
  });

  it('marks no auto-lock chip for a stored value of never, and stores a chosen one', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await w.wallet!.setAutoLockMinutes(0);
    await click(button('Settings'));
    const chips = () => [...document.querySelectorAll('[aria-label="Auto-lock"] [role=radio]')];
    expect(chips().map((c) => c.textContent)).toEqual(['1 min', '5 min', '15 min', '1 hour']);
    expect(chips().filter((c) => c.getAttribute('aria-checked') === 'true')).toHaveLength(0);
    await click(chips()[3]!);
    expect(w.wallet!.autoLockMinutes).toBe(60);
    expect(chips()[3]!.getAttribute('aria-checked')).toBe('true');
  });

  it('offers all three networks on a testnet build, without the test-network box', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await click(button('Settings'));
    const nets = [...document.querySelectorAll('[aria-label="Network"] [role=radio]')].map((c) => c.textContent);
    expect(nets).toEqual(['mainnet', 'testnet', 'regtest']);
    expect(text()).not.toContain('Show test networks');
  });

  it('shows the phrase only for the right password, and hides the duress card in duress mode', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await click(button('Settings'));
    await until(() => text().includes('No duress password yet.'), 'the duress card');
    const pwFields = () => [...document.querySelectorAll('label')].filter((l) => l.textContent === 'Password');
    await type(document.getElementById(pwFields()[0]!.htmlFor) as HTMLInputElement, 'nope nope');
    await click(button('Show phrase'));
    await until(() => text().includes('Wrong password.'), 'the refusal');
    await type(field('Your password'), PASSWORD);
    await type(field('Duress password'), 'under duress');
    await click(button('Set duress password'));
    await until(() => text().includes('Duress password set.'), 'the duress password');
    await until(() => text().includes('A duress password is set.'), 'the state asked again');
    await click(button('Lock wallet'));
    await until(() => text().includes('Welcome back'), 'the unlock screen');
    await type(field('Password'), 'under duress');
    await click(button('Unlock'));
    await until(() => text().includes('Lock wallet'), 'the main window');
    await click(button('Settings'));
    await settle();
    expect(text()).toContain('Remove wallet');
    expect(text()).not.toContain('Duress password');
  });

  it('removes the wallet after asking in place, and onboarding returns', async () => {
    const w = world();
    await mount(w);
    await restore(w, PHRASE);
    await click(button('Settings'));
    await click(button('Remove wallet from this computer'));
    await click(button('Cancel'));
    expect(await w.wallet!.hasVault()).toBe(true);
    await click(button('Remove wallet from this computer'));
    await click(button('Yes, remove it'));
    await until(() => text().includes('Get started'), 'onboarding');
    expect(await w.wallet!.hasVault()).toBe(false);
  });
});
