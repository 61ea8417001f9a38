// A local Ethereum chain for the swap tests: ganache in this process, with
// the swap contract and a USDC-like token compiled from testing/chains/contracts
// and deployed by the chain's first funded account.
import { readFileSync } from 'node:fs';
import type { AddressInfo } from 'node:net';

import { toHex } from '../../web/sdk/src/bytes.js';
import { selector } from '../../web/sdk/src/crosschain/ethereum.js';
import { ganache, solc } from '../../web/test-support/chain-deps.js';

const here = new URL('.', import.meta.url).pathname;

interface Compiled {
  abi: unknown;
  bytecode: string;
}

let compiled: Record<string, Compiled> | undefined;

export function compileContracts(): Record<string, Compiled> {
  if (compiled) return compiled;
  const sources: Record<string, { content: string }> = {};
  for (const name of ['SwapHtlc.sol', 'TestUsdc.sol'])
    sources[name] = { content: readFileSync(`${here}contracts/${name}`, 'utf8') };
  const input = {
    language: 'Solidity',
    sources,
    settings: {
      optimizer: { enabled: true, runs: 200 },
      evmVersion: 'shanghai',
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input))) as {
    errors?: { severity: string; formattedMessage: string }[];
    contracts: Record<string, Record<string, { abi: unknown; evm: { bytecode: { object: string } } }>>;
  };
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  compiled = {};
  for (const file of Object.values(output.contracts)) {
    for (const [name, c] of Object.entries(file))
      compiled[name] = { abi: c.abi, bytecode: `0x${c.evm.bytecode.object}` };
  }
  return compiled;
}

export interface EthereumChain {
  rpc: string;
  chainId: bigint;
  htlc: string;
  usdc: string;
  // Unlocked accounts of the chain, funded with ether.
  accounts: string[];
  request<T>(method: string, params?: unknown[]): Promise<T>;
  fund(address: string, wei: bigint): Promise<void>;
  mintUsdc(address: string, amount: bigint): Promise<void>;
  increaseTime(seconds: number): Promise<void>;
  stop(): Promise<void>;
}

export async function startEthereumChain(options: { chainId?: number } = {}): Promise<EthereumChain> {
  const chainId = options.chainId ?? 31_337;
  const server = ganache.server({
    logging: { quiet: true },
    chain: { chainId, hardfork: 'shanghai' },
    wallet: { totalAccounts: 3, deterministic: true, defaultBalance: 1000 },
    miner: { instamine: 'eager' },
  });
  await server.listen(0, '127.0.0.1');
  const port = (server.address() as AddressInfo).port;
  const rpc = `http://127.0.0.1:${port}`;
  let id = 1;
  const request = async <T>(method: string, params: unknown[] = []): Promise<T> => {
    const res = await fetch(rpc, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: id++, method, params }),
    });
    const body = (await res.json()) as { result?: T; error?: { message: string } };
    if (body.error) throw new Error(`${method}: ${body.error.message}`);
    return body.result as T;
  };
  const accounts = await request<string[]>('eth_accounts');
  const deployer = accounts[0]!;
  const sendFrom = async (tx: Record<string, string>) => {
    const hash = await request<string>('eth_sendTransaction', [{ from: deployer, gas: '0x4c4b40', ...tx }]);
    const receipt = await request<{ status: string; contractAddress: string | null }>('eth_getTransactionReceipt', [
      hash,
    ]);
    if (receipt.status !== '0x1') throw new Error(`transaction ${hash} failed`);
    return receipt;
  };
  const c = compileContracts();
  const htlc = (await sendFrom({ data: c.SwapHtlc!.bytecode })).contractAddress!;
  const usdc = (await sendFrom({ data: c.TestUsdc!.bytecode })).contractAddress!;
  const word = (v: bigint | string) =>
    (typeof v === 'bigint' ? v.toString(16) : v.replace(/^0x/, '').toLowerCase()).padStart(64, '0');
  return {
    rpc,
    chainId: BigInt(chainId),
    htlc,
    usdc,
    accounts,
    request,
    async fund(address, wei) {
      await sendFrom({ to: address, value: `0x${wei.toString(16)}` });
    },
    async mintUsdc(address, amount) {
      await sendFrom({
        to: usdc,
        data: `0x${toHex(selector('mint(address,uint256)'))}${word(address)}${word(amount)}`,
      });
    },
    async increaseTime(seconds) {
      await request('evm_increaseTime', [seconds]);
      await request('evm_mine', []);
    },
    stop: () => server.close(),
  };
}
