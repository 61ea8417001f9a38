// What the update check found, in the About card and as a banner.
import { Button } from './controls';
import type { UpdateValue } from './providers';

export function updateStatusText(u: Pick<UpdateValue, 'enabled' | 'status' | 'error' | 'checking'>): string {
  if (!u.enabled) return 'Updates are not checked in this build';
  const s = u.status;
  if (s) {
    if (s.status === 'required')
      return `Update required: version ${s.latest} is out, and ${s.current} is no longer supported`;
    if (s.status === 'available') return `Version ${s.latest} is available`;
    return 'You have the latest version';
  }
  if (u.error) return 'Could not check for updates';
  if (u.checking) return 'Checking for updates…';
  return 'Not checked yet';
}

export function UpdateBanner({ update, onOpen }: { update: UpdateValue; onOpen: (page: string) => void }) {
  const s = update.status;
  if (!update.banner || !s) return null;
  const required = s.status === 'required';
  return (
    <div className={required ? 'banner banner-danger' : 'banner'} role={required ? 'alert' : 'status'}>
      <div className="banner-text">
        {required ? (
          <p>
            <strong>Update required.</strong> Version {s.current} is no longer supported; install {s.latest} for the
            latest fixes. Your wallet keeps working until you do.
          </p>
        ) : (
          <p>
            <strong>Corvane Wallet {s.latest} is available.</strong> You have {s.current}.
          </p>
        )}
        {s.notes ? <p className="banner-notes">{s.notes}</p> : null}
      </div>
      <div className="banner-actions">
        <Button small onClick={() => onOpen(s.page)}>
          Get the update
        </Button>
        {required ? null : (
          <Button small kind="ghost" onClick={update.dismiss}>
            Later
          </Button>
        )}
      </div>
    </div>
  );
}
