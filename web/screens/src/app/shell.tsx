// The main window: navigation, account switcher, sync status, launch links
// and shortcuts around the current section.
import { useCallback, useEffect, useRef, useState } from 'react';
import { closeWindow, DEEP_LINK_EVENT, getCurrentLinks, listen, openExternal } from '../../../platform/src/index';
import { errorText } from './errors';
import { Icon, Logo } from './icons';
import { Avatar } from './money';
import { NotAvailable } from './placeholders';
import { useDiscreet, useUpdate, useWallet } from './providers';
import {
  accountInitials,
  isMacPlatform,
  routeLinks,
  SECTIONS,
  shortcutSection,
  syncAgeText,
  type PageState,
  type SendMode,
} from './sections';
import { Activity } from '../money/activity';
import { Coins } from '../money/coins';
import { Overview } from '../money/overview';
import { Receive } from '../money/receive';
import { Send } from '../money/send';
import { lazyNamed, Loading } from './lazy';
import { restartStoppedSigners } from '../hosted/signers';
import { UpdateBanner } from './update';
import { shortenMiddle } from '../../../engine/src/index';

// The sections beyond the everyday money ones load the first time they open.
const InstantPayments = lazyNamed(() => import('../hosted/channels'), 'InstantPayments');
const CoSign = lazyNamed(() => import('../cosign/cosign'), 'CoSign');
const Messages = lazyNamed(() => import('../cosign/messages'), 'Messages');
const StoreNode = lazyNamed(() => import('../hosted/hosted'), 'StoreNode');
const Protect = lazyNamed(() => import('../protect/protect'), 'Protect');
const Private = lazyNamed(() => import('../private/private'), 'Private');
const PrivateReceivePanel = lazyNamed(() => import('../private/private'), 'PrivateReceivePanel');
const Subscriptions = lazyNamed(() => import('../protect/subscriptions'), 'Subscriptions');
const Settings = lazyNamed(() => import('../vault/settings'), 'Settings');
const Swap = lazyNamed(() => import('../trade/swap'), 'Swap');

const platformText = () => (typeof navigator !== 'undefined' ? navigator.platform || navigator.userAgent : '');

export function MainWindow() {
  const { wallet, version } = useWallet();
  const update = useUpdate();
  const [page, setPage] = useState<PageState>({ name: 'overview' });
  const [privateShown, setPrivateShown] = useState(false);
  const mac = isMacPlatform(platformText());
  const started = useRef(false);

  // Launch links and stopped signers, once each time the window opens.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    getCurrentLinks().then(
      (links) => {
        const next = routeLinks(links);
        if (next) setPage(next);
      },
      () => undefined,
    );
    void restartStoppedSigners(wallet);
  }, [wallet]);

  useEffect(() => {
    const off = listen<string[]>(DEEP_LINK_EVENT, (e) => {
      const next = routeLinks(e.payload);
      if (next) setPage(next);
    }).catch(() => undefined);
    return () => {
      void off.then((un) => un?.().catch(() => undefined));
    };
  }, []);

  useEffect(() => {
    let gone = false;
    const ask = wallet.confidentialActive();
    if (!ask) {
      setPrivateShown(false);
      return;
    }
    ask.then(
      (on) => {
        if (!gone) setPrivateShown(on);
      },
      () => {
        if (!gone) setPrivateShown(false);
      },
    );
    return () => {
      gone = true;
    };
  }, [wallet, version]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((mac ? e.metaKey : e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'q') {
        e.preventDefault();
        closeWindow();
        return;
      }
      const name = shortcutSection(e, mac);
      if (!name) return;
      e.preventDefault();
      setPage({ name });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mac]);

  const go = useCallback((name: string) => setPage({ name }), []);
  // Each section opens at its top, not where the last one was scrolled to.
  const main = useRef<HTMLElement>(null);
  useEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [page.name]);
  const section = SECTIONS.find((s) => s.name === page.name) ?? SECTIONS[0]!;
  const net = wallet.network.name;
  const ungrouped = SECTIONS.filter((s) => !s.group && s.name !== 'settings');
  const grouped = SECTIONS.filter((s) => s.group);
  const settings = SECTIONS.find((s) => s.name === 'settings')!;
  const key = mac ? '⌘' : '⌃';

  const navItem = (s: (typeof SECTIONS)[number], shortcut?: number) => (
    <li key={s.name}>
      <button
        type="button"
        className={page.name === s.name ? 'nav-item nav-current' : 'nav-item'}
        aria-current={page.name === s.name ? 'page' : undefined}
        title={s.hint}
        onClick={() => go(s.name)}
      >
        <Icon name={s.icon} />
        <span className="nav-label">{s.label}</span>
        {shortcut ? <kbd>{`${key}${shortcut}`}</kbd> : null}
      </button>
    </li>
  );

  return (
    <div className="app">
      {net !== 'mainnet' ? (
        <div className="netbar" role="note">
          {net === 'regtest' ? 'Local test network (regtest)' : 'Corvane testnet'}: coins here have no value.
        </div>
      ) : null}
      <div className="frame">
        <nav className="side" aria-label="Sections">
          <div className="brand">
            <Logo />
            <span>Corvane Wallet</span>
          </div>
          <AccountSwitcher onManage={() => go('settings')} />
          <ul className="nav">
            {ungrouped.map((s, i) => (s.name === 'private' && !privateShown ? null : navItem(s, i + 1)))}
          </ul>
          <div className="nav-group">Advanced</div>
          <ul className="nav">{grouped.map((s) => navItem(s))}</ul>
          <ul className="nav">{navItem(settings)}</ul>
          <SyncStatus />
        </nav>
        <main className="main" ref={main}>
          <UpdateBanner update={update} onOpen={(url) => void openExternal(url).catch(() => undefined)} />
          <TopBar title={section.label} />
          <Loading>
            <SectionBody page={page} go={setPage} title={section.label} />
          </Loading>
        </main>
      </div>
    </div>
  );
}

function SectionBody({ page, go, title }: { page: PageState; go: (page: PageState) => void; title: string }) {
  switch (page.name) {
    case 'overview':
      return <Overview go={go} />;
    case 'activity':
      return <Activity go={go} />;
    case 'assets':
      return <Coins />;
    case 'send':
      return <Send mode={(page as { mode?: SendMode }).mode} go={go} />;
    case 'receive':
      return <Receive privatePanel={() => <PrivateReceivePanel />} />;
    case 'settings':
      return <Settings />;
    case 'protect':
      return <Protect />;
    case 'subscriptions':
      return <Subscriptions request={(page as { request?: string }).request} />;
    case 'private':
      return <Private to={(page as { to?: string }).to} amount={(page as { amount?: string }).amount} go={go} />;
    case 'channels':
      return <InstantPayments />;
    case 'pst':
      return <CoSign />;
    case 'messages':
      return <Messages />;
    case 'swap':
      return <Swap />;
    case 'hosted':
      return <StoreNode link={(page as { link?: string }).link} onLinkConsumed={() => go({ name: 'hosted' })} />;
    default:
      return <NotAvailable title={title} />;
  }
}

function TopBar({ title }: { title: string }) {
  const { wallet, syncing, refresh } = useWallet();
  const { discreet, toggleDiscreet } = useDiscreet();
  const discreetLabel = discreet ? 'Show amounts' : 'Hide amounts (discreet mode)';
  return (
    <header className="topbar">
      <h1>{title}</h1>
      <div className="tools">
        <button
          type="button"
          className="icon-btn"
          aria-label={discreetLabel}
          title={discreetLabel}
          aria-pressed={discreet}
          onClick={toggleDiscreet}
        >
          <Icon name={discreet ? 'eye' : 'eyeOff'} />
        </button>
        <button type="button" className="btn btn-ghost btn-small" disabled={syncing} onClick={() => void refresh()}>
          <Icon name="refresh" size={16} />
          {syncing ? 'Syncing…' : 'Refresh'}
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={() => wallet.lock()}>
          <Icon name="lock" size={16} />
          Lock wallet
        </button>
      </div>
    </header>
  );
}

export function SyncStatus({ now = Date.now }: { now?: () => number }) {
  const { sync, syncing, syncError } = useWallet();
  const [, redraw] = useState(0);
  useEffect(() => {
    const t = setInterval(() => redraw((n) => n + 1), 15_000);
    return () => clearInterval(t);
  }, []);
  let text: string;
  let title: string | undefined;
  let dot = 'dot';
  if (syncError) {
    text = 'Node unreachable';
    title = errorText(syncError);
    dot = 'dot dot-warn';
  } else if (sync) {
    const age = Math.max(0, Math.floor((now() - sync.syncedAt) / 1000));
    text = `Block ${sync.tipHeight.toLocaleString()} · ${syncAgeText(age)}`;
  } else {
    text = 'Syncing…';
  }
  if (!syncError && (syncing || !sync)) dot = 'dot dot-busy';
  return (
    <div className="sync" title={title}>
      <span className={dot} aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

function firstAddress(wallet: ReturnType<typeof useWallet>['wallet'], index: number): string | undefined {
  try {
    return wallet.receiveAddress(index);
  } catch {
    return undefined;
  }
}

function AccountSwitcher({ onManage }: { onManage: () => void }) {
  const { wallet, changed } = useWallet();
  const [open, setOpen] = useState(false);
  const accounts = wallet.accounts();
  const selected = accounts.find((a) => a.index === wallet.selectedAccount) ?? accounts[0];
  const address = selected ? firstAddress(wallet, selected.index) : undefined;

  const choose = async (index: number) => {
    setOpen(false);
    if (index === wallet.selectedAccount) return;
    try {
      await wallet.selectAccount(index);
      await changed();
    } catch {
      // the switcher stays as it was
    }
  };
  const add = async () => {
    setOpen(false);
    try {
      const a = await wallet.addAccount();
      await wallet.selectAccount(a.index);
      await changed();
    } catch {
      // the switcher stays as it was
    }
  };

  return (
    <div
      className="switcher"
      onMouseLeave={() => setOpen(false)}
      onKeyDown={(e) => {
        if (e.key === 'Escape') setOpen(false);
      }}
    >
      <button
        type="button"
        className="switcher-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Avatar asset={`acct${selected?.index ?? 0}`} initials={accountInitials(selected?.name ?? '')} />
        <span className="switcher-text">
          <span className="switcher-name">{selected?.name ?? ''}</span>
          <span className="switcher-addr mono">{address ? shortenMiddle(address, 6) : ''}</span>
        </span>
        <Icon name="chevronDown" size={16} />
      </button>
      {open ? (
        <div className="menu" role="menu">
          {accounts.map((a) => (
            <button
              key={a.index}
              type="button"
              role="menuitemradio"
              aria-checked={a.index === selected?.index}
              onClick={() => void choose(a.index)}
            >
              {a.index === selected?.index ? <Icon name="check" size={16} /> : <span className="icon-space" />}
              {a.name}
            </button>
          ))}
          <button type="button" role="menuitem" onClick={() => void add()}>
            <Icon name="plus" size={16} /> Add account
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onManage();
            }}
          >
            <Icon name="settings" size={16} /> Manage accounts
          </button>
        </div>
      ) : null}
    </div>
  );
}
