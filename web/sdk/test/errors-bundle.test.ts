// The error names must survive the shipped build, which minifies class names.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { bundleOptions } from '../../build-options.mjs';

const sdk = fileURLToPath(new URL('../src/', import.meta.url));

const entry = `
import * as e from './errors.ts';
export const made = [
  new e.SdkError('x'),
  new e.DecodeError('d'),
  new e.ValidationError('v'),
  new e.AddressError('a'),
  new e.PstError('p'),
  new e.InsufficientFundsError(),
  new e.HttpError({ status: 500, code: 'http-500' }),
  e.HttpError.fromBody(404, { code: 'not-found' }),
  new e.RpcError(1, 'm'),
  new e.ProtectError('c'),
].map((err) => err.name);
`;

describe('error names in the shipped bundle', () => {
  it('are the class names after minification', async () => {
    const out = await build({
      ...bundleOptions,
      stdin: { contents: entry, resolveDir: sdk, loader: 'ts', sourcefile: 'entry.ts' },
      format: 'iife',
      globalName: 'bundled',
    });
    const code = out.outputFiles![0]!.text;
    // The minified bundle really has renamed the classes.
    expect(code).not.toMatch(/class DecodeError/);
    const bundled = new Function(`${code}; return bundled;`)() as { made: string[] };
    expect(bundled.made).toEqual([
      'SdkError',
      'DecodeError',
      'ValidationError',
      'AddressError',
      'PstError',
      'InsufficientFundsError',
      'HttpError',
      'HttpError',
      'RpcError',
      'ProtectError',
    ]);
  });
});
