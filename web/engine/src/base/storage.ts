// The key-value store the engine persists through: the store plugin's files
// on the page, an in-memory map in tests.

export interface KeyValueStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
}
