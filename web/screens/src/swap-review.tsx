// Stands in for the swap section's shared review until it lands.
import type { PreparedSwapTake, SwapTerms, WalletApi } from './wallet-api';

export function SwapReview(props: {
  wallet: WalletApi;
  prepared: PreparedSwapTake;
  terms?: SwapTerms | undefined;
  onBack: () => void;
  viaBoard?: boolean;
  onMySwaps?: () => void;
}) {
  return <p className="muted">{`Review of ${props.prepared.step} ${props.prepared.id}`}</p>;
}
