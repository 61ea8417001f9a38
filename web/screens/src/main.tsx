// The page's entry: the platform's page scripts and the first look at the
// wallet's files, whose screen shows from the build's markup of it; then,
// once that has painted, React and the screens, which the page has fetched
// and compiled meanwhile.
import { installPageScripts } from '../../platform/src/index';
import { firstLook, showFirstScreen } from './app/first-look';

installPageScripts();

// Two frames: the one that draws the first screen has been presented.
const painted = () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));

const root = document.getElementById('root');
if (root) {
  // A failed look shows nothing early: the screens ask the wallet instead.
  const shown = await firstLook().then(
    (look) => showFirstScreen(root, look),
    () => false,
  );
  if (shown) await painted();
  const { startScreens } = await import('./start');
  startScreens(root);
}
