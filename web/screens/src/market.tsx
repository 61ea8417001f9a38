// Stands in for the tabs of trading with people until they land.
import { NotAvailable } from './placeholders';
import type { MarketTabProps } from './swap';

export const MarketTab = ({ tab }: MarketTabProps) => <NotAvailable title={{ market: 'Market', new: 'New offer', open: 'Open a link', mine: 'My swaps' }[tab]} />;
