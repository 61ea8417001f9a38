import { describe, expect, it } from 'vitest';

import { fromHex, toHex } from '../src/bytes.js';
import { PstError } from '../src/errors.js';
import { decodePst, encodePst } from '../src/pst.js';
import { pstCombine, pstFinalize, pstTxid } from '../src/pst-ops.js';
import { computeTxid, encodeTransaction } from '../src/transaction.js';
import { loadVectors } from '../../test-support/vectors.js';

interface Case {
  name: string;
  op: 'decode' | 'combine' | 'finalize';
  hex?: string;
  error?: string;
  parts?: string[];
  pst?: string;
  tx?: string;
  txid?: string;
}

const { cases } = loadVectors<Case>('pst.json');

describe('vectors/pst.json', () => {
  it.each(cases.filter((c) => c.op === 'decode').map((c) => [c.name, c] as const))('%s', (_name, c) => {
    if (c.error) {
      let err: unknown;
      try {
        decodePst(c.hex!);
      } catch (e) {
        err = e;
      }
      expect(err).toBeInstanceOf(PstError);
      expect((err as Error).message).toBe(c.error);
    } else {
      expect(toHex(encodePst(decodePst(c.hex!)))).toBe(c.hex);
    }
  });

  it.each(cases.filter((c) => c.op === 'combine').map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const [first, ...rest] = c.parts!.map((p) => decodePst(p));
    expect(toHex(encodePst(pstCombine(first!, ...rest)))).toBe(c.hex);
  });

  it.each(cases.filter((c) => c.op === 'finalize').map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const pst = decodePst(fromHex(c.pst!));
    const tx = pstFinalize(pst);
    expect(toHex(encodeTransaction(tx))).toBe(c.tx);
    expect(toHex(computeTxid(tx))).toBe(c.txid);
    expect(toHex(pstTxid(pst))).toBe(c.txid);
  });
});
