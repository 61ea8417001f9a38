// The protocol library's coded errors: `code` is stable kebab-case, the
// message is "code: detail", or the code alone when there is no detail.

export class SdkError extends Error {
  readonly code: string;

  constructor(code: string, detail = '', cause?: unknown) {
    super(detail ? `${code}: ${detail}` : code, cause === undefined ? undefined : { cause });
    this.code = code;
    this.name = new.target.name;
  }
}

export class DecodeError extends SdkError {
  constructor(detail: string, cause?: unknown) {
    super('decode-error', detail, cause);
  }
}

// A failed check of untrusted data against a rule (witnesses, spends): the
// code names the rule, `detail` says what broke.
export class ValidationError extends SdkError {
  readonly detail: string;

  constructor(code: string, detail = '') {
    super(code, detail);
    this.detail = detail;
  }
}
