// Until the screens exist, the page shows the product name and the version
// that the native side reports.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { getVersion, installPageScripts } from '../../platform/src/index';

function Placeholder() {
  const [version, setVersion] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    getVersion().then(setVersion, () => setFailed(true));
  }, []);
  return (
    <main className="placeholder">
      <h1>Corvane Wallet</h1>
      <p className="version" id="version">
        {version !== null ? `Version ${version}` : failed ? 'Version unknown' : '\u00a0'}
      </p>
    </main>
  );
}

installPageScripts();

const root = document.getElementById('root');
if (root) createRoot(root).render(<Placeholder />);
