// Settings fixed when the web application is built (build.mjs defines them);
// an empty value counts as unset.
export interface BuildEnv {
  network: string;
  nodeUrl: string;
  servicesUrl: string;
  payUrl: string;
  explorerUrl: string;
  downloadsUrl: string;
}

export const BUILD_ENV: BuildEnv = {
  network: process.env.CORVANE_NETWORK ?? '',
  nodeUrl: process.env.CORVANE_NODE_URL ?? '',
  servicesUrl: process.env.CORVANE_SERVICES_URL ?? '',
  payUrl: process.env.CORVANE_PAY_URL ?? '',
  explorerUrl: process.env.CORVANE_EXPLORER_URL ?? '',
  downloadsUrl: process.env.CORVANE_DOWNLOADS_URL ?? '',
};

export function defaultNetwork(setting: string): 'mainnet' | 'testnet' | 'regtest' {
  return setting === 'mainnet' || setting === 'regtest' ? setting : 'testnet';
}
