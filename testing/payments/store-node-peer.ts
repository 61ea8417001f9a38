// Drives the native store-node test peer (testing/storenode, the program
// corvane-storenode-peer): a store node's signer link on ws://127.0.0.1 that
// a real hosted signer connects to and authenticates with, which relays
// approvals to that signer; started with a data folder it also runs the
// hosted-signer commands as the desktop program does, for a page double.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import type { Readable, Writable } from 'node:stream';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { toHex } from '../../web/sdk/src/bytes.js';
import { sha3Hash } from '../../web/sdk/src/hash.js';
import { deriveKey, SIGNER_KEY_PATH } from '../../web/sdk/src/hosted-signer.js';
import type { SigningKey } from '../../web/sdk/src/sign.js';

import type { ApprovalSigner, RelayAnswer } from './channeld.js';

type Peer = ChildProcessByStdio<Writable, Readable, null>;

const root = fileURLToPath(new URL('../../', import.meta.url));

// $CORVANE_STORENODE_PEER, else the program of the default or the release build.
export function storeNodePeerBinary(): string | undefined {
  const candidates = [
    process.env.CORVANE_STORENODE_PEER,
    `${root}build/default/testing/storenode/corvane-storenode-peer`,
    `${root}build/release/testing/storenode/corvane-storenode-peer`,
  ];
  return candidates.find((p): p is string => !!p && existsSync(p));
}

export interface PeerState {
  accepted: number;
  verified: number;
  connections: number;
  auth_failures: string[];
  backups: number[];
}

// What a payment service's pairing hands out when its node's signer link is
// this peer: the link's URL, the node's own key (its id is the peer's), and
// the relay of approvals to whatever signer is connected.
export interface SignerLink {
  signerUrl: string;
  nodeKey: SigningKey;
  signer: ApprovalSigner;
}

export interface StoreNodePeerOptions {
  // 32 bytes; the node key is the signer-key derivation of it, as on the peer.
  nodeSeed?: Uint8Array;
  // Runs the hosted-signer commands with signer records under this folder
  // (a temporary one when true).
  commands?: string | true;
  startTimeoutMs?: number;
}

export class StoreNodePeer {
  readonly url: string;
  readonly nodeId: string;
  readonly nodeKey: SigningKey;
  readonly dataDir: string | undefined;
  private readonly child: Peer;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private readonly exited: Promise<void>;
  private readonly ownDir: boolean;
  private seq = 0;

  private constructor(
    child: Peer,
    ready: { url: string; node_id: string },
    nodeKey: SigningKey,
    dataDir: string | undefined,
    ownDir: boolean,
    lines: AsyncIterable<string>,
    exited: Promise<void>,
  ) {
    this.child = child;
    this.url = ready.url;
    this.nodeId = ready.node_id;
    this.nodeKey = nodeKey;
    this.dataDir = dataDir;
    this.ownDir = ownDir;
    this.exited = exited;
    void (async () => {
      for await (const line of lines) this.deliver(line);
    })();
    void exited.then(() => {
      for (const p of this.pending.values()) p.reject(new Error('the store-node peer has exited'));
      this.pending.clear();
    });
  }

  static async start(options: StoreNodePeerOptions = {}): Promise<StoreNodePeer> {
    const bin = storeNodePeerBinary();
    if (!bin)
      throw new Error(
        'corvane-storenode-peer is not built (cmake --build --preset default --target corvane-storenode-peer)',
      );
    const nodeSeed = options.nodeSeed ?? new Uint8Array(32).fill(0x42);
    const ownDir = options.commands === true;
    const dataDir = options.commands === true ? mkdtempSync(join(tmpdir(), 'corvane-peer-')) : options.commands;
    const args = ['--node-seed', toHex(nodeSeed), ...(dataDir ? ['--data', dataDir] : [])];
    const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
    const lines = splitLines(child);
    const iterator = lines[Symbol.asyncIterator]();
    const first = await Promise.race([
      iterator.next(),
      exited.then(() => {
        throw new Error('corvane-storenode-peer exited before it was ready');
      }),
      new Promise<never>((_r, reject) =>
        setTimeout(
          () => reject(new Error('corvane-storenode-peer did not start in time')),
          options.startTimeoutMs ?? 10_000,
        ).unref(),
      ),
    ]).catch((e: unknown) => {
      child.kill('SIGTERM');
      throw e;
    });
    const ready = JSON.parse(String(first.value)) as { ready: boolean; url: string; node_id: string };
    const nodeKey = deriveKey(nodeSeed, SIGNER_KEY_PATH);
    if (toHex(sha3Hash(nodeKey.publicKeyBytes)) !== ready.node_id) {
      child.kill('SIGTERM');
      throw new Error("the peer's node id is not the hash of its node key");
    }
    const rest: AsyncIterable<string> = { [Symbol.asyncIterator]: () => iterator };
    return new StoreNodePeer(child, ready, nodeKey, dataDir, ownDir, rest, exited);
  }

  private deliver(line: string): void {
    let msg: { id?: number; ok?: boolean; result?: unknown; error?: string };
    try {
      msg = JSON.parse(line) as typeof msg;
    } catch {
      return;
    }
    const p = typeof msg.id === 'number' ? this.pending.get(msg.id) : undefined;
    if (!p) return;
    this.pending.delete(msg.id!);
    if (msg.ok) p.resolve(msg.result);
    else p.reject(new Error(String(msg.error)));
  }

  private call(op: string, fields: Record<string, unknown> = {}): Promise<unknown> {
    const id = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  }

  // The AuthReply must carry this signer key (wire form, hex).
  async expectSignerKey(key: string): Promise<void> {
    await this.call('expect-signer-key', { key });
  }
  async waitAccepted(count = 1, secs = 20): Promise<boolean> {
    return (await this.call('wait-accepted', { count, secs })) === true;
  }
  async state(): Promise<PeerState> {
    return (await this.call('state')) as PeerState;
  }
  // Relays a merchant approval to the connected signer, answering as the
  // store node answers the wallet.
  async approval(approval: string, signature: string): Promise<RelayAnswer> {
    return (await this.call('approval', { approval, signature })) as RelayAnswer;
  }
  async closeLink(): Promise<void> {
    await this.call('close-link');
  }
  // A hosted-signer command as the page would send it; a failure rejects
  // with the command's error text.
  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return this.call('invoke', { name, args });
  }

  // For a payment service: the node that a pairing creates signs through
  // this peer, and only the signer key the pairing proved may connect.
  signerLink(signerKey: string): Promise<SignerLink> {
    return this.expectSignerKey(signerKey).then(() => ({
      signerUrl: this.url,
      nodeKey: this.nodeKey,
      signer: (approval, signature) => this.approval(approval, signature),
    }));
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
    if (this.ownDir && this.dataDir) rmSync(this.dataDir, { recursive: true, force: true });
  }
}

function splitLines(child: Peer): AsyncIterable<string> {
  return {
    async *[Symbol.asyncIterator]() {
      let buf = '';
      for await (const chunk of child.stdout) {
        buf += (chunk as Buffer).toString('utf8');
        let nl: number;
        while ((nl = buf.indexOf('\n')) >= 0) {
          yield buf.slice(0, nl);
          buf = buf.slice(nl + 1);
        }
      }
    },
  };
}
