// A Bitcoin service for tests, as strict as a real one where a swap's money
// depends on it: it reads each broadcast with an independent transaction
// parser, keeps it in a mempool until `mine`, answers `tx` only for what it
// holds, and can lose one broadcast: it answers with the txid as a service
// does and then forgets the transaction, as a service that dropped it would.
import type { BitcoinBackend, BitcoinTx, BitcoinUtxo, Outspend } from '../engine/src/trade/swap-backends.js';
import { btcSigner } from './chain-deps.js';

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');

export class BitcoinDouble implements BitcoinBackend {
  height = 100;
  readonly sent: string[] = [];
  private readonly mempool = new Map<string, { hex: string; fee?: bigint }>();
  private readonly confirmed = new Map<string, number>();
  private readonly funded = new Map<string, BitcoinUtxo[]>();
  private lose = 0;

  // The next broadcast is answered and lost.
  loseNext(): void {
    this.lose++;
  }

  fund(address: string, utxo: BitcoinUtxo): void {
    this.funded.set(address, [...(this.funded.get(address) ?? []), utxo]);
  }

  mine(): void {
    this.height++;
    for (const txid of this.mempool.keys()) this.confirmed.set(txid, this.height);
    this.mempool.clear();
  }

  inMempool(txid: string): boolean {
    return this.mempool.has(txid);
  }

  async tipHeight(): Promise<number> {
    return this.height;
  }

  async tx(txid: string): Promise<BitcoinTx | undefined> {
    if (this.mempool.has(txid)) return { vout: [], confirmations: 0 } as BitcoinTx;
    const at = this.confirmed.get(txid);
    return at === undefined ? undefined : ({ vout: [], confirmations: this.height - at + 1 } as BitcoinTx);
  }

  async outspend(): Promise<Outspend> {
    return { spent: false };
  }

  async utxos(address: string): Promise<BitcoinUtxo[]> {
    return this.funded.get(address) ?? [];
  }

  async broadcast(raw: string): Promise<string> {
    const tx = btcSigner.Transaction.fromRaw(Buffer.from(raw, 'hex'), {
      allowUnknownOutputs: true,
      disableScriptCheck: true,
    });
    const txid = tx.id;
    this.sent.push(raw);
    if (this.confirmed.has(txid)) throw new Error('bitcoin broadcast: transaction already in block chain');
    // A replacement of an input already spent in the mempool takes its place.
    for (const [other, m] of this.mempool) {
      const o = btcSigner.Transaction.fromRaw(Buffer.from(m.hex, 'hex'), {
        allowUnknownOutputs: true,
        disableScriptCheck: true,
      });
      const spends = (t: typeof tx) =>
        Array.from({ length: t.inputsLength }, (_, i) => {
          const input = t.getInput(i);
          return `${hex(input.txid!)}:${input.index}`;
        });
      if (spends(o).some((k) => spends(tx).includes(k))) this.mempool.delete(other);
    }
    if (this.lose > 0) {
      this.lose--;
      return txid;
    }
    this.mempool.set(txid, { hex: raw });
    return txid;
  }
}
