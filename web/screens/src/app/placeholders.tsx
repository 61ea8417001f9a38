// Sections whose screens this build does not carry yet.
import { EmptyState } from './controls';

export function NotAvailable({ title }: { title: string }) {
  return (
    <div className="page">
      <EmptyState icon="info" title={title}>
        not available yet
      </EmptyState>
    </div>
  );
}
