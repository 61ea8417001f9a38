import { describe, expect, it } from 'vitest';

import type { Invoke } from '../src/adapters.js';
import { installDialogScripts, installLinkOpener } from '../src/page-scripts.js';

function recorder(reply: unknown = null) {
  const calls: [string, unknown][] = [];
  const invoke: Invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    return reply;
  };
  return { invoke, calls };
}

describe('link opener', () => {
  // Just enough of a document and an anchor for the click handler.
  function setup() {
    let handler!: (e: MouseEvent) => void;
    const doc = { addEventListener: (_: string, h: (e: MouseEvent) => void) => (handler = h) } as unknown as Document;
    const click = (href: string, target: string, mods: Partial<MouseEvent> = {}) => {
      let prevented = false;
      const a = { href, target };
      handler({
        button: 0,
        metaKey: false,
        altKey: false,
        ctrlKey: false,
        shiftKey: false,
        defaultPrevented: false,
        target: { closest: () => a },
        preventDefault: () => (prevented = true),
        ...mods,
      } as unknown as MouseEvent);
      return prevented;
    };
    return { doc, click };
  }

  it.each([
    ['https://corvane.example/help', '_blank', {}, true],
    ['mailto:a@b.example', '_blank', {}, true],
    ['https://corvane.example/help', '', { ctrlKey: true }, true],
    ['https://corvane.example/help', '', {}, false],
    ['https://corvane.example/help', '_blank', { altKey: true }, false],
    ['https://corvane.example/help', '_blank', { button: 1 }, false],
    ['javascript:alert(1)', '_blank', {}, false],
    ['file:///etc/passwd', '_blank', {}, false],
  ] as const)('%s target=%s %j -> opened %s', (href, target, mods, opened) => {
    const r = recorder();
    const { doc, click } = setup();
    installLinkOpener(r.invoke, doc);
    expect(click(href, target, mods)).toBe(opened);
    expect(r.calls).toEqual(opened ? [['plugin:opener|open_url', { url: new URL(href).href }]] : []);
  });
});

describe('dialog scripts', () => {
  it('confirm asks with OK and Cancel and resolves true only for Ok', async () => {
    const win = {} as Window;
    const r = recorder('Ok');
    installDialogScripts(r.invoke, win);
    expect(await (win.confirm as unknown as (m: string) => Promise<boolean>)('Send?')).toBe(true);
    expect(r.calls).toEqual([['plugin:dialog|message', { message: 'Send?', buttons: 'OkCancel' }]]);
    win.alert('hi');
    expect(r.calls[1]).toEqual(['plugin:dialog|message', { message: 'hi' }]);
  });
});
