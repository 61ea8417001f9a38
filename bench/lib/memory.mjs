// A key-value store in memory with the storage interface the wallet engine
// takes, for the benchmarks that open wallets in Node.
export function memoryStore() {
  const data = new Map();
  return {
    get: async (k) => data.get(k),
    set: async (k, v) => void data.set(k, v),
    remove: async (k) => void data.delete(k),
  };
}
