// The payment service and explorer of each network: the build's own values,
// added by the screens at start over the built-in ones.

export interface ServiceEndpoints {
  pay?: string;
  explorer?: string;
}

// Built in: nothing. The makers' testnet services are deployment settings a
// build adds through `setServiceEndpoints`.
export const SERVICE_ENDPOINTS: Record<string, ServiceEndpoints> = {
  mainnet: {},
  testnet: {},
  regtest: {},
};

const trimSlashes = (url: string) => url.replace(/\/+$/, '');

export function setServiceEndpoints(network: string, endpoints: ServiceEndpoints): void {
  const entry = (SERVICE_ENDPOINTS[network] ??= {});
  if (endpoints.pay) entry.pay = trimSlashes(endpoints.pay);
  if (endpoints.explorer) entry.explorer = trimSlashes(endpoints.explorer);
}

export function payOrigin(network: string): string | undefined {
  return Object.hasOwn(SERVICE_ENDPOINTS, network) ? SERVICE_ENDPOINTS[network]?.pay : undefined;
}
