// The canonical JSON text that swap links, market offers and issuer-log
// entries are hashed and signed over. Every peer must write the same bytes, so
// only whole numbers are allowed (float formatting differs between languages)
// and keys sort by Unicode code point, not by UTF-16 unit.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

const SHORT_ESCAPES: Record<string, string> = {
  '"': '\\"',
  '\\': '\\\\',
  '\b': '\\b',
  '\t': '\\t',
  '\n': '\\n',
  '\f': '\\f',
  '\r': '\\r',
};

function escapeUnit(u: number): string {
  return '\\u' + u.toString(16).padStart(4, '0');
}

// Escapes only the quotation mark, the backslash, controls below U+0020 and
// surrogates without their partner; every other character stays as it is.
function writeString(s: string): string {
  let out = '"';
  let run = 0;
  for (let i = 0; i < s.length; i++) {
    const u = s.charCodeAt(i);
    let esc: string | undefined;
    if (u < 0x20 || u === 0x22 || u === 0x5c) {
      esc = SHORT_ESCAPES[s[i]!] ?? escapeUnit(u);
    } else if (u >= 0xd800 && u <= 0xdbff) {
      const next = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) i++;
      else esc = escapeUnit(u);
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      esc = escapeUnit(u);
    }
    if (esc !== undefined) {
      out += s.slice(run, i) + esc;
      run = i + 1;
    }
  }
  return out + s.slice(run) + '"';
}

function writeNumber(n: number): string {
  if (!Number.isFinite(n)) throw new RangeError('NaN and Infinity are not allowed');
  if (!Number.isInteger(n)) {
    throw new RangeError('canonical JSON: use integers or strings (float formatting differs between languages)');
  }
  // Plain decimal even where the number's own text would use an exponent.
  return Math.abs(n) < 1e21 ? String(n) : BigInt(n).toString();
}

function compareCodePoints(a: string, b: string): number {
  const ia = a[Symbol.iterator]();
  const ib = b[Symbol.iterator]();
  for (;;) {
    const x = ia.next();
    const y = ib.next();
    if (x.done || y.done) return (x.done ? 0 : 1) - (y.done ? 0 : 1);
    const d = x.value.codePointAt(0)! - y.value.codePointAt(0)!;
    if (d !== 0) return d;
  }
}

function isPlainObject(v: object): boolean {
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

function write(v: unknown): string {
  if (v === null) return 'null';
  switch (typeof v) {
    case 'boolean':
      return v ? 'true' : 'false';
    case 'string':
      return writeString(v);
    case 'number':
      return writeNumber(v);
    case 'object':
      if (Array.isArray(v)) return '[' + Array.from(v, write).join(',') + ']';
      if (isPlainObject(v)) {
        const o = v as Record<string, unknown>;
        // A member set to undefined is absent, as in any JSON text of the object.
        const keys = Object.keys(o)
          .filter((k) => o[k] !== undefined)
          .sort(compareCodePoints);
        return '{' + keys.map((k) => writeString(k) + ':' + write(o[k])).join(',') + '}';
      }
      throw new TypeError(`canonical JSON: unsupported object ${Object.prototype.toString.call(v)}`);
    default:
      throw new TypeError(`canonical JSON: unsupported value of type ${typeof v}`);
  }
}

export function canonicalJsonText(value: unknown): string {
  return write(value);
}

export const canonicalJsonOf = canonicalJsonText;
