import { describe, expect, it } from 'vitest';

import {
  AddressError,
  DecodeError,
  HttpError,
  InsufficientFundsError,
  ProtectError,
  PstError,
  RpcError,
  SdkError,
  ValidationError,
} from '../src/errors.js';

describe('error family', () => {
  it.each([
    [new DecodeError('invalid hex string'), 'decode-error', 'decode-error: invalid hex string', 'DecodeError'],
    [new ValidationError('mnemonic-length'), 'mnemonic-length', 'mnemonic-length', 'ValidationError'],
    [new AddressError('mixed case'), 'bad-address', 'bad-address: mixed case', 'AddressError'],
    [new PstError('pst-magic', 'bad magic'), 'pst-magic', 'pst-magic: bad magic', 'PstError'],
    [
      new InsufficientFundsError('need 5'),
      'insufficient-funds',
      'insufficient-funds: need 5',
      'InsufficientFundsError',
    ],
    [new ProtectError('no-arbiter', ''), 'no-arbiter', 'no-arbiter', 'ProtectError'],
  ])('%s', (err, code, message, name) => {
    expect(err).toBeInstanceOf(SdkError);
    expect(err).toBeInstanceOf(Error);
    expect(err.code).toBe(code);
    expect(err.message).toBe(message);
    expect(err.name).toBe(name);
  });

  it('keeps the detail of a validation error and the cause of a decode error', () => {
    expect(new ValidationError('bad-signature', 'signature verification failed').detail).toBe(
      'signature verification failed',
    );
    const cause = new Error('inner');
    expect(new DecodeError('invalid utf-8', cause).cause).toBe(cause);
  });

  it('writes the JSON-RPC code before the server message', () => {
    const e = new RpcError(-32601, 'Method not found');
    expect(e.rpcCode).toBe(-32601);
    expect(e.message).toBe('rpc-error: -32601 Method not found');
  });
});

describe('HttpError.fromBody', () => {
  it.each([
    {
      name: 'problem JSON',
      status: 404,
      body: { code: 'not-found', title: 'Not found', detail: 'no such transaction', type: 'urn:x' },
      want: { code: 'not-found', status: 404, title: 'Not found', detail: 'no such transaction', type: 'urn:x' },
      message: 'not-found: no such transaction',
    },
    {
      name: 'problem JSON whose status disagrees with the answer',
      status: 400,
      body: { code: 'conflict', status: 409, title: 'Conflict' },
      want: { code: 'conflict', status: 409, title: 'Conflict', detail: '' },
      message: 'conflict: Conflict',
    },
    {
      name: 'problem JSON with neither title nor detail',
      status: 500,
      body: { code: 'internal' },
      want: { code: 'internal', status: 500, title: 'internal', detail: '' },
      message: 'internal',
    },
    {
      name: 'validation problem list',
      status: 422,
      body: { detail: [{ loc: ['body', 'x'], msg: 'field required' }] },
      want: { code: 'validation-error', status: 422, title: 'validation error' },
      message: 'validation-error: [{"loc":["body","x"],"msg":"field required"}]',
    },
    {
      name: 'plain text',
      status: 502,
      body: 'Bad Gateway',
      want: { code: 'http-502', status: 502, title: 'HTTP 502', detail: 'Bad Gateway' },
      message: 'http-502: Bad Gateway',
    },
    {
      name: 'empty JSON object',
      status: 503,
      body: {},
      want: { code: 'http-503', status: 503, title: 'HTTP 503', detail: '' },
      message: 'http-503: HTTP 503',
    },
    {
      name: 'JSON whose code is not text',
      status: 500,
      body: { code: 17, detail: 'x' },
      want: { code: 'http-500', detail: '' },
      message: 'http-500: HTTP 500',
    },
    {
      name: 'JSON null',
      status: 500,
      body: null,
      want: { code: 'http-500', detail: '' },
      message: 'http-500: HTTP 500',
    },
  ])('$name', ({ status, body, want, message }) => {
    const e = HttpError.fromBody(status, body);
    expect(e).toBeInstanceOf(HttpError);
    expect(e).toMatchObject(want);
    expect(e.message).toBe(message);
    expect(e.body).toBe(body);
  });

  it('keeps only the first 500 characters of a text answer', () => {
    const e = HttpError.fromBody(500, 'x'.repeat(2000));
    expect(e.detail).toHaveLength(500);
    expect(e.body).toHaveLength(2000);
  });
});
