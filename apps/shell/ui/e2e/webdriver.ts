// A small W3C WebDriver client over Node's fetch: just what the end-to-end tests use
// of WebKitWebDriver (sessions, script execution, elements, clicks, pointer actions,
// screenshots).

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export interface ElementRef {
  [ELEMENT]: string;
}

export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

async function request<T>(base: string, method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<T> {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? undefined : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed: { value?: unknown } = {};
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError('invalid response', `${res.status} ${text.slice(0, 200)}`);
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(value?.error ?? `http ${res.status}`, value?.message ?? text.slice(0, 200));
  }
  return parsed.value as T;
}

export class Session {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  static async create(base: string, capabilities: Record<string, unknown>): Promise<Session> {
    const value = await request<{ sessionId: string }>(base, 'POST', '/session', {
      capabilities: { alwaysMatch: capabilities },
    });
    return new Session(base, value.sessionId);
  }

  private call<T>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<T> {
    return request<T>(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs a function body in the page; a returned promise is awaited.
  execute<T>(script: string, args: unknown[] = []): Promise<T> {
    return this.call<T>('POST', '/execute/sync', { script, args });
  }

  async find(css: string): Promise<ElementRef> {
    return this.call<ElementRef>('POST', '/element', { using: 'css selector', value: css });
  }

  async findAll(css: string): Promise<ElementRef[]> {
    return this.call<ElementRef[]>('POST', '/elements', { using: 'css selector', value: css });
  }

  async findByText(text: string, tag = '*'): Promise<ElementRef> {
    return this.call<ElementRef>('POST', '/element', {
      using: 'xpath',
      value: `//${tag}[normalize-space(.)=${xpathLiteral(text)}]`,
    });
  }

  click(el: ElementRef): Promise<null> {
    return this.call('POST', `/element/${el[ELEMENT]}/click`, {});
  }

  // Types into an element; special keys are WebDriver's code points ("\uE015" Down Arrow).
  sendKeys(el: ElementRef, text: string): Promise<null> {
    return this.call('POST', `/element/${el[ELEMENT]}/value`, { text });
  }

  text(el: ElementRef): Promise<string> {
    return this.call('GET', `/element/${el[ELEMENT]}/text`);
  }

  attribute(el: ElementRef, name: string): Promise<string | null> {
    return this.call('GET', `/element/${el[ELEMENT]}/attribute/${encodeURIComponent(name)}`);
  }

  enabled(el: ElementRef): Promise<boolean> {
    return this.call('GET', `/element/${el[ELEMENT]}/enabled`);
  }

  // Pointer input (W3C actions): moves to a point of the viewport, optionally pressing
  // the button there `clicks` times. The pointer stays where it was left.
  async pointer(x: number, y: number, clicks = 0): Promise<void> {
    const press = Array.from({ length: clicks }, () => [
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ]).flat();
    await this.call('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) }, ...press],
        },
      ],
    });
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.call<string>('GET', '/screenshot'), 'base64');
  }

  setWindowRect(rect: { width?: number; height?: number; x?: number; y?: number }): Promise<unknown> {
    return this.call('POST', '/window/rect', rect);
  }

  async delete(): Promise<void> {
    await this.call('DELETE', '');
  }
}

function xpathLiteral(s: string): string {
  if (!s.includes("'")) return `'${s}'`;
  if (!s.includes('"')) return `"${s}"`;
  return `concat('${s.split("'").join(`', "'", '`)}')`;
}

// The sanitizer builds run several times slower: every limit and every fixed window of
// the scenarios stretches by KV_TIMEOUT_SCALE (CTest sets it there; default 1).
export const TIMEOUT_SCALE = Number(process.env.KV_TIMEOUT_SCALE) || 1;
export const scaled = (ms: number): number => ms * TIMEOUT_SCALE;

// Retries `probe` until it returns a value other than undefined/false, or throws the
// last failure after `timeoutMs` (scaled).
export async function until<T>(probe: () => Promise<T | undefined | false>, what: string, timeoutMs = 10000): Promise<T> {
  const end = Date.now() + scaled(timeoutMs);
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
