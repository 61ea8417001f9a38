// The two-column frame of onboarding and the unlock screen.
import type { ReactNode } from 'react';
import { Icon, Logo } from './icons';

const POINTS = [
  'Post-quantum signatures (ML-DSA)',
  'Keys stay on this computer, encrypted with your password',
  'Open source and reproducibly built',
];

export function WelcomeLayout({ wide, children }: { wide?: boolean; children: ReactNode }) {
  return (
    <div className={wide ? 'welcome welcome-wide' : 'welcome'}>
      <section className="welcome-brand">
        <div className="brand">
          <Logo size={36} />
          <span>Corvane Wallet</span>
        </div>
        <h1>Your money, your keys, ready for what comes after quantum computers.</h1>
        <p>CRVN and every coin issued on Corvane, in one wallet on your computer.</p>
        <ul className="welcome-points">
          {POINTS.map((p) => (
            <li key={p}>
              <Icon name="check" />
              {p}
            </li>
          ))}
        </ul>
      </section>
      <main className="welcome-panel">{children}</main>
    </div>
  );
}
