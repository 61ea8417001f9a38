// Sections whose screens this build does not carry yet.
import { Button, EmptyState } from './controls';
import { Icon } from './icons';
import { WelcomeLayout } from './welcome';

export function NotAvailable({ title }: { title: string }) {
  return (
    <div className="page">
      <EmptyState icon="info" title={title}>
        not available yet
      </EmptyState>
    </div>
  );
}

export function WatchOnlyShell({ forget }: { account: unknown; forget: () => void }) {
  return (
    <WelcomeLayout>
      <div className="card welcome-card">
        <h2>Air-gapped signer</h2>
        <p>not available yet</p>
        <Button kind="secondary" onClick={forget}>
          <Icon name="refresh" /> Check again
        </Button>
      </div>
    </WelcomeLayout>
  );
}

export function WatchImport({ onBack }: { onBack: () => void; onStored: () => void }) {
  return (
    <div className="card welcome-card">
      <h2>Use an air-gapped signer</h2>
      <p>not available yet</p>
      <Button kind="secondary" onClick={onBack}>
        Back
      </Button>
    </div>
  );
}
