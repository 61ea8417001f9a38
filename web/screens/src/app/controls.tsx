// The small controls every screen is built from.
import {
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from 'react';
import { Icon } from './icons';

type ButtonKind = 'primary' | 'secondary' | 'danger' | 'ghost';

export function Button({
  kind = 'primary',
  small,
  wide,
  busy,
  icon,
  children,
  className,
  disabled,
  type = 'button',
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  kind?: ButtonKind;
  small?: boolean;
  wide?: boolean;
  busy?: boolean;
  icon?: string;
}) {
  const cls = ['btn', `btn-${kind}`, small && 'btn-small', wide && 'btn-wide', className].filter(Boolean).join(' ');
  return (
    <button {...rest} type={type} className={cls} disabled={disabled || busy} aria-busy={busy || undefined}>
      {!busy && icon ? <Icon name={icon} size={small ? 16 : 18} /> : null}
      {busy ? 'Working…' : children}
    </button>
  );
}

export function IconButton({
  icon,
  label,
  small,
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { icon: string; label: string; small?: boolean }) {
  return (
    <button
      type="button"
      {...rest}
      className={['icon-btn', small && 'icon-btn-small', className].filter(Boolean).join(' ')}
      aria-label={label}
      title={label}
    >
      <Icon name={icon} size={small ? 16 : 18} />
    </button>
  );
}

export function Notice({ kind, children }: { kind: 'danger' | 'caution' | 'info'; children: ReactNode }) {
  const alert = kind !== 'info';
  return (
    <div className={`notice notice-${kind}`} role={alert ? 'alert' : 'status'}>
      <Icon name={alert ? 'alert' : 'info'} />
      <div className="notice-body">{children}</div>
    </div>
  );
}

export function Drawer({ title, onClose, children }: { title: ReactNode; onClose: () => void; children: ReactNode }) {
  const close = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  useEffect(() => {
    close.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const textTitle = typeof title === 'string' || typeof title === 'number';
  return (
    <div className="drawer-layer">
      <div className="scrim" onClick={onClose} />
      <aside
        className="drawer"
        role="dialog"
        aria-modal="true"
        {...(textTitle ? { 'aria-label': String(title) } : { 'aria-label': 'Details' })}
      >
        <header className="drawer-head">
          <h2 id={titleId}>{title}</h2>
          <button ref={close} type="button" className="btn btn-ghost btn-small" onClick={onClose}>
            Close
          </button>
        </header>
        <div className="drawer-body">{children}</div>
      </aside>
    </div>
  );
}

export function EmptyState({ icon, title, children }: { icon: string; title: ReactNode; children?: ReactNode }) {
  return (
    <div className="empty">
      <Icon name={icon} size={40} />
      <strong>{title}</strong>
      {children ? <small>{children}</small> : null}
    </div>
  );
}

export function Checkbox({
  label,
  checked,
  onChange,
}: {
  label: ReactNode;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <label className="checkbox">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function Chips<T extends string | number>({
  options,
  value,
  label,
  onChange,
}: {
  options: readonly { value: T; label: string }[];
  value: T | undefined;
  label: string;
  onChange: (v: T) => void;
}) {
  return (
    <div className="chips" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={String(o.value)}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={o.value === value ? 'chip chip-on' : 'chip'}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function CopyButton({ text, label = 'Copy', small = true }: { text: string; label?: string; small?: boolean }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = () => {
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  return (
    <Button kind="secondary" small={small} icon={copied ? 'check' : 'copy'} onClick={copy}>
      {copied ? 'Copied' : label}
    </Button>
  );
}

export function RecoveryWords({ words }: { words: readonly string[] }) {
  return (
    <ol className="words selectable" aria-label="Recovery phrase">
      {words.map((w, i) => (
        <li key={i}>
          <span className="word-n">{i + 1}</span>
          <span className="word">{w}</span>
        </li>
      ))}
    </ol>
  );
}

interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
}

function FieldFrame({ id, label, hint, error, children }: FieldProps & { id: string; children: ReactNode }) {
  const note = error || hint;
  return (
    <div className={error ? 'field field-invalid' : 'field'}>
      <label htmlFor={id}>{label}</label>
      {children}
      {note ? (
        <small id={`${id}-note`} className={error ? 'field-error' : 'field-hint'}>
          {note}
        </small>
      ) : null}
    </div>
  );
}

const NO_HELP = { autoComplete: 'off', autoCorrect: 'off', autoCapitalize: 'off', spellCheck: false } as const;

export function TextField({ label, hint, error, id, ...rest }: FieldProps & InputHTMLAttributes<HTMLInputElement>) {
  const auto = useId();
  const fid = id ?? auto;
  return (
    <FieldFrame id={fid} label={label} hint={hint} error={error}>
      <input
        {...NO_HELP}
        {...rest}
        id={fid}
        aria-invalid={error ? true : undefined}
        aria-describedby={error || hint ? `${fid}-note` : undefined}
      />
    </FieldFrame>
  );
}

export function TextArea({
  label,
  hint,
  error,
  id,
  ...rest
}: FieldProps & TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const auto = useId();
  const fid = id ?? auto;
  return (
    <FieldFrame id={fid} label={label} hint={hint} error={error}>
      <textarea
        {...NO_HELP}
        {...rest}
        id={fid}
        aria-invalid={error ? true : undefined}
        aria-describedby={error || hint ? `${fid}-note` : undefined}
      />
    </FieldFrame>
  );
}

// A labelled choice of coin (or any short list); options the person cannot take yet stay listed, disabled.
export function CoinSelect({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string | undefined;
  options: ReadonlyArray<{ value: string; label: string; disabled?: boolean }>;
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value ?? ''} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// A table under plain column heads; `action` names, for screen readers only, a last column of buttons.
export function Table({
  heads,
  action,
  className,
  children,
}: {
  heads: readonly ReactNode[];
  action?: string;
  className?: string | undefined;
  children: ReactNode;
}) {
  return (
    <table className={className ? `table ${className}` : 'table'}>
      <thead>
        <tr>
          {heads.map((h, i) => (
            <th key={i}>{h}</th>
          ))}
          {action ? (
            <th>
              <span className="sr-only">{action}</span>
            </th>
          ) : null}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

// One labelled line of a detail view.
export function Line({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="row">
      <span className="muted">{label}</span>
      <span>{children}</span>
    </div>
  );
}
