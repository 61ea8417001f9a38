// Stands in for the cross-chain tab until it lands.
import { NotAvailable } from './placeholders';

export const CrossChainTab = () => <NotAvailable title="Cross-chain" />;
