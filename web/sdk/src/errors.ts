// The protocol library's coded errors: `code` is stable kebab-case, the
// message is "code: detail", or the code alone when there is no detail.

export class SdkError extends Error {
  readonly code: string;

  constructor(code: string, detail = '', cause?: unknown) {
    super(detail ? `${code}: ${detail}` : code, cause === undefined ? undefined : { cause });
    this.code = code;
    // Each class of the family sets its name by hand as well: the shipped
    // bundle is minified, and a class's own name does not survive that.
    this.name = new.target === SdkError ? 'SdkError' : new.target.name;
  }
}

export class DecodeError extends SdkError {
  constructor(detail: string, cause?: unknown) {
    super('decode-error', detail, cause);
    this.name = 'DecodeError';
  }
}

// A failed check of untrusted data against a rule (witnesses, spends): the
// code names the rule, `detail` says what broke.
export class ValidationError extends SdkError {
  readonly detail: string;

  constructor(code: string, detail = '') {
    super(code, detail);
    this.detail = detail;
    this.name = 'ValidationError';
  }
}

export class AddressError extends SdkError {
  constructor(detail: string) {
    super('bad-address', detail);
    this.name = 'AddressError';
  }
}

export class PstError extends SdkError {
  constructor(code: string, detail = '') {
    super(code, detail);
    this.name = 'PstError';
  }
}

// `asset` (hex id) names the coin that falls short, so a caller can tell a
// shortfall of the fee coin from one of the coin being paid without reading
// the message.
export class InsufficientFundsError extends SdkError {
  readonly asset: string | undefined;

  constructor(detail = '', asset?: string) {
    super('insufficient-funds', detail);
    this.asset = asset;
    this.name = 'InsufficientFundsError';
  }
}

export interface HttpErrorRecord {
  status: number;
  code: string;
  title?: string | undefined;
  detail?: string | undefined;
  type?: string | undefined;
  body?: unknown;
}

const HTTP_TEXT_DETAIL_MAX = 500;

export class HttpError extends SdkError {
  readonly status: number;
  readonly title: string;
  readonly detail: string;
  readonly type: string | undefined;
  readonly body: unknown;

  constructor(record: HttpErrorRecord) {
    // The message prefers the detail, then the title as the server gave it;
    // the `title` field alone falls back to the code.
    super(record.code, record.detail || record.title || '');
    this.status = record.status;
    this.title = record.title || record.code;
    this.detail = record.detail ?? '';
    this.type = record.type;
    this.body = record.body;
    this.name = 'HttpError';
  }

  // `body` is the answer parsed as JSON when it was JSON, else its text.
  static fromBody(status: number, body: unknown): HttpError {
    if (typeof body === 'object' && body !== null) {
      const o = body as Record<string, unknown>;
      if (typeof o.code === 'string') {
        return new HttpError({
          status: typeof o.status === 'number' ? o.status : status,
          code: o.code,
          title: textOrUndefined(o.title),
          detail: textOrUndefined(o.detail),
          type: textOrUndefined(o.type),
          body,
        });
      }
      if (Array.isArray(o.detail)) {
        return new HttpError({
          status,
          code: 'validation-error',
          title: 'validation error',
          detail: JSON.stringify(o.detail),
          body,
        });
      }
    }
    return new HttpError({
      status,
      code: `http-${status}`,
      title: `HTTP ${status}`,
      detail: typeof body === 'string' ? body.slice(0, HTTP_TEXT_DETAIL_MAX) : '',
      body,
    });
  }
}

function textOrUndefined(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

export class RpcError extends SdkError {
  readonly rpcCode: number;

  constructor(rpcCode: number, message: string) {
    super('rpc-error', `${rpcCode} ${message}`);
    this.rpcCode = rpcCode;
    this.name = 'RpcError';
  }
}

export class ProtectError extends SdkError {
  constructor(code: string, detail = '') {
    super(code, detail);
    this.name = 'ProtectError';
  }
}
