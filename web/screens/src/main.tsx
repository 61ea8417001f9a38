// The page's entry: the platform's page scripts and the first look at the
// wallet's files, whose screen shows from the build's markup of it; then,
// once that has painted, React and the screens, bundled apart from this one
// file and given what the look found.
import { installPageScripts } from '../../platform/src/index';
import { firstLook, handFirstLook, showFirstScreen } from './app/first-look';

installPageScripts();

// Two frames: the one that draws the first screen has been presented.
const painted = () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));

// The screens' modules, which the build names in a template rather than the
// page's head so that the first screen's own few files have the view's
// connections and threads to themselves. Added with the import of the
// screens, once the first screen has painted, they download and compile side
// by side rather than one level of imports after another.
function fetchScreens(doc: Document = document): void {
  const modules = doc.getElementById('screen-modules');
  if (modules instanceof HTMLTemplateElement) doc.head.append(modules.content.cloneNode(true));
}

const root = document.getElementById('root');
if (root) {
  const look = firstLook();
  // A failed look shows nothing early: the screens ask the wallet instead.
  const shown = await look.then(
    (found) => showFirstScreen(root, found),
    () => false,
  );
  if (shown) await painted();
  fetchScreens();
  const { startScreens } = await import('./start');
  startScreens(root, handFirstLook());
}
