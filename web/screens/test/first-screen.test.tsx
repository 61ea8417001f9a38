// @vitest-environment happy-dom
// The first screen before React has loaded: the build's markup of it, chosen
// by the first look at the wallet's files, then replaced by the screens.
import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStore } from '../../engine/test/support';
import { firstLook, firstScreenOf, showFirstScreen, type FirstLook } from '../src/app/first-look';
import { DiscreetProvider, UpdateProvider, WalletProvider } from '../src/app/providers';
import { firstScreenMarkup } from '../src/first-markup';
import { RootSwitch } from '../src/root';
import type { WalletApi } from '../src/wallet-api';
import { BridgeDouble, cleanup, render, text, until } from './dom';

afterEach(() => cleanup());

const ACCOUNT = { kind: 'watch-only' };

// A tree as a person and the style sheet see it: elements, attributes and
// text. React's generated ids differ between its server and client renders
// (they only tie a label to its field and a gradient to its shape), and the
// client focuses a field itself where the server leaves the attribute out.
function shape(node: Node): unknown {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (!(node instanceof Element)) return null;
  const attrs = [...node.attributes]
    .map((a) => [a.name.toLowerCase(), a.value.replace(/_[rR]_[0-9a-z]+_/g, 'ID')])
    .filter(([name]) => name !== 'autofocus')
    .sort();
  return [node.tagName.toLowerCase(), attrs, [...node.childNodes].map(shape)];
}
const parsed = (html: string) => {
  const t = document.createElement('template');
  t.innerHTML = html;
  return [...t.content.childNodes].map(shape);
};

describe('the first screen markup', () => {
  it.each([
    { name: 'fresh install', stored: false, heading: 'Get started', screen: 'onboarding' as const },
    { name: 'stored vault', stored: true, heading: 'Welcome back', screen: 'unlock' as const },
  ])('is what the screens render first: $name', async ({ stored, heading, screen }) => {
    const never = () => new Promise<WalletApi>(() => undefined);
    const { container } = await render(
      <StrictMode>
        <DiscreetProvider>
          <WalletProvider open={never} probe={async () => stored}>
            <UpdateProvider readVersion={async () => '0.1.32'} downloadsUrl="">
              <RootSwitch watchOnlyStore={new MemoryStore()} />
            </UpdateProvider>
          </WalletProvider>
        </DiscreetProvider>
      </StrictMode>,
    );
    await until(() => text().includes(heading), heading);
    expect(parsed(firstScreenMarkup()[screen])).toEqual([...container.childNodes].map(shape));
  });
});

describe('showing the first screen', () => {
  const page = () => {
    const markup = firstScreenMarkup();
    document.body.innerHTML =
      '<div id="root"></div>' +
      Object.entries(markup)
        .map(([s, html]) => `<template id="first-${s}">${html}</template>`)
        .join('');
    return document.getElementById('root')!;
  };

  it.each<{ look: FirstLook; shown: string | undefined }>([
    { look: { hasVault: false, account: undefined }, shown: 'Get started' },
    { look: { hasVault: true, account: undefined }, shown: 'Welcome back' },
    // A vault counts first, as the root switch counts it.
    { look: { hasVault: true, account: ACCOUNT }, shown: 'Welcome back' },
    // The watch-only shell has no markup: nothing shows before it.
    { look: { hasVault: false, account: ACCOUNT }, shown: undefined },
  ])('$look.hasVault vault, account $look.account: $shown', ({ look, shown }) => {
    const root = page();
    expect(showFirstScreen(root, look)).toBe(shown !== undefined);
    expect(firstScreenOf(look) === undefined).toBe(shown === undefined);
    if (shown === undefined) {
      expect(root.childNodes).toHaveLength(0);
      return;
    }
    expect(root.querySelector('h2')?.textContent).toBe(shown);
    // Nothing takes a click or a key before the screens replace it.
    expect(root.inert).toBe(true);
  });

  it('leaves a root the screens have rendered into alone', () => {
    const root = page();
    root.innerHTML = '<p>rendered</p>';
    expect(showFirstScreen(root, { hasVault: false, account: undefined })).toBe(false);
    expect(root.innerHTML).toBe('<p>rendered</p>');
    expect(root.inert).toBe(false);
  });
});

describe('the first look', () => {
  it('reads the vault record and the watch-only account from their files, once', async () => {
    const bridge = new BridgeDouble();
    const files: Record<string, Record<string, unknown>> = {
      'vault.json': { 'corvane.vault': '{"v":1}' },
      'watchonly.json': { account: JSON.stringify(ACCOUNT) },
    };
    const opened: string[] = [];
    bridge
      .on('plugin:store|load', (a) => opened.push(String(a.path)) - 1)
      .on('plugin:store|get', (a) => {
        const f = files[opened[Number(a.rid)]!] ?? {};
        const key = String(a.key);
        return [f[key] ?? null, key in f];
      });
    const look = await firstLook();
    expect(look).toEqual({ hasVault: true, account: ACCOUNT });
    expect(await firstLook()).toBe(look);
    expect(bridge.commands().filter((c) => c === 'plugin:store|get')).toHaveLength(2);
  });
});
