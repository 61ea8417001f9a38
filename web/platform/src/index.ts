export { invoke, transformCallback, unregisterCallback, setInternals } from './invoke';
export type { InvokeOptions, Internals } from './invoke';
export { listen, emit } from './event';
export type { Event, UnlistenFn } from './event';
export { closeWindow, getVersion, getCurrentLinks, DEEP_LINK_EVENT } from './app';
export {
  createStoreAdapter,
  pluginFetch,
  pickTextFile,
  saveTextFile,
  openExternal,
  installPageScripts,
} from './platform';
export type { StoreAdapter, PluginRequestInit, PlatformAdapters } from './adapters';
