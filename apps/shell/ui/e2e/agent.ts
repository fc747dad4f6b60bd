// The real agent for one scenario: a fresh HOME with the files the scenario needs
// (config.json, events.db rows, entitlement.json, update.json, the inspection CA in the
// NSS database, the sidecar's fault file, a machine policy file), WebKitWebDriver on a
// free loopback port with that environment, and a session that drives the agent's own
// window. run.sh provides the X server, the D-Bus session and the network namespace.
//
// `quessel-shell --automation` (test builds only) starts its window program at once and
// keeps it, handing it --automation and the driver's WEBKIT_INSPECTOR_SERVER; its web
// context allows automation, and the session drives the main window's own view.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Session, scaled, until } from './webdriver';

export const BIN_DIR = process.env.KV_BIN_DIR ?? '';
export const SHOTS_DIR = process.env.KV_SHOTS_DIR ?? '';
const WORK = process.env.KV_E2E_WORK ?? '/tmp';

export interface EventRow {
  ago_s: number; // seconds before now
  host?: string;
  app?: string;
  decision: 'allow' | 'block' | 'redact' | 'hold';
  preview?: string;
  findings?: string[];
  threat?: string;
}

const sql = (s: string) => `'${s.replace(/'/g, "''")}'`;

export class Home {
  readonly root: string;
  readonly home: string;
  readonly data: string;
  readonly run: string;
  policyPath: string | null = null;

  constructor(name: string) {
    this.root = mkdtempSync(join(WORK, `${name}-`));
    this.home = join(this.root, 'home');
    this.data = join(this.home, '.kestrelon');
    this.run = join(this.root, 'run');
    mkdirSync(this.data, { recursive: true, mode: 0o700 });
    mkdirSync(this.run, { mode: 0o700 });
  }

  file(name: string, content: unknown): this {
    writeFileSync(join(this.data, name), typeof content === 'string' ? content : JSON.stringify(content), { mode: 0o600 });
    return this;
  }

  // A device key with an Engine on a closed loopback port: the update checks and fleet
  // requests a connected agent makes fail at once and never look up the built-in Engine.
  deviceKey(): this {
    return this.file('config.json', { base_url: 'http://127.0.0.1:9/api/v1', api_key: 'kt_device_e2e_0123456789', dashboard_url: null });
  }

  // Rows as the sidecar writes them; the agent creates the rest of the schema.
  events(rows: EventRow[]): this {
    const now = Date.now() / 1000;
    const values = rows
      .map(
        (r) =>
          `(${now - r.ago_s}, ${sql(r.host ?? 'chatgpt.com')}, ${sql(r.app ?? 'ChatGPT')}, ${sql(r.decision)}, ${sql(
            r.threat ?? '',
          )}, ${sql(r.preview ?? '')}, ${sql(JSON.stringify(r.findings ?? []))})`,
      )
      .join(',\n');
    const script = `CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL,
      host TEXT NOT NULL DEFAULT '', app TEXT NOT NULL DEFAULT '', surface TEXT NOT NULL DEFAULT 'desktop',
      decision TEXT NOT NULL, threat TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT 'web',
      preview TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL DEFAULT '', findings TEXT NOT NULL DEFAULT '');
      INSERT INTO events (ts, host, app, decision, threat, preview, findings) VALUES ${values};`;
    execFileSync('sqlite3', [join(this.data, 'events.db')], { input: script });
    return this;
  }

  // The inspection CA as the sidecar installs it: a "Kestrelon Vantle CA" in the
  // user's NSS database.
  trustCa(): this {
    const nss = join(this.home, '.pki', 'nssdb');
    mkdirSync(nss, { recursive: true });
    const key = join(this.root, 'ca.key');
    const cert = join(this.root, 'ca.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-subj', '/CN=Kestrelon Vantle CA', '-days', '2'], { stdio: 'ignore' });
    if (!existsSync(join(nss, 'cert9.db'))) execFileSync('certutil', ['-N', '-d', `sql:${nss}`, '--empty-password']);
    execFileSync('certutil', ['-A', '-d', `sql:${nss}`, '-n', 'Kestrelon Vantle CA', '-t', 'C,,', '-i', cert]);
    return this;
  }

  fault(mode: string): this {
    return this.file('quessel-fault', `${mode}\n`);
  }

  // A machine policy file; its folder must be root's and writable by no one else.
  policy(settings: Record<string, unknown>): this {
    const dir = join(this.root, 'policy');
    mkdirSync(dir, { mode: 0o755 });
    chmodSync(this.root, 0o755);
    this.policyPath = join(dir, 'managed.json');
    writeFileSync(this.policyPath, JSON.stringify(settings), { mode: 0o644 });
    return this;
  }

  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: this.home,
      XDG_RUNTIME_DIR: this.run,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
      XDG_CACHE_HOME: join(this.home, '.cache'),
      LANG: 'C',
      LC_ALL: 'C',
      GSETTINGS_BACKEND: 'keyfile',
      // connect opens the approval page with $BROWSER: a command that cannot start,
      // so no real browser ever opens and connect fails at once unless a test says.
      BROWSER: join(this.root, 'no-browser'),
      ...extra,
    };
    if (this.policyPath) env.KESTRELON_MANAGED_CONFIG_PATH = this.policyPath;
    return env;
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

export interface LaunchOptions {
  dark?: boolean;
}

export class Agent {
  private constructor(
    readonly home: Home,
    readonly session: Session,
    private readonly driver: ChildProcess,
    readonly logPath: string,
  ) {}

  static async launch(home: Home, options: LaunchOptions = {}): Promise<Agent> {
    const env = home.env({ GTK_THEME: options.dark ? 'Adwaita:dark' : 'Adwaita' });
    const port = await freePort();
    const logPath = join(home.root, `driver-${port}.log`);
    const log = openSync(logPath, 'a');
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', log, log] });
    const base = `http://127.0.0.1:${port}`;
    try {
      await until(async () => (await fetch(`${base}/status`)).ok, 'WebKitWebDriver to listen', 10000);
      const session = await Session.create(base, {
        'webkitgtk:browserOptions': { binary: join(BIN_DIR, 'quessel-shell'), args: ['--automation'] },
      });
      const agent = new Agent(home, session, driver, logPath);
      await until(() => session.execute<boolean>('return !!document.querySelector(".kt-app")'), 'the page to load', 15000);
      return agent;
    } catch (e) {
      driver.kill();
      throw e;
    }
  }

  // One command through the page's own channel, answered by the real agent.
  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.session.execute<T>(
      'return window.webkit.messageHandlers.kv.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]})).then(JSON.parse)',
      [cmd, args],
    );
  }

  // The visible text of the page, for checks that read like the user does.
  pageText(): Promise<string> {
    return this.session.execute<string>('return document.body.innerText');
  }

  async waitForText(text: string, timeoutMs = 10000): Promise<void> {
    await until(async () => (await this.pageText()).includes(text), `"${text}" on the page`, timeoutMs);
  }

  async click(text: string, tag = '*'): Promise<void> {
    await this.session.click(await until(() => this.session.findByText(text, tag), `"${text}" to click`));
  }

  // Screenshots at the window's size and at its minimum size.
  async shot(name: string, sizes: 'both' | 'default' = 'both'): Promise<void> {
    mkdirSync(SHOTS_DIR, { recursive: true });
    await this.settle();
    writeFileSync(join(SHOTS_DIR, `${name}.png`), await this.picture());
    if (sizes === 'both') {
      await this.session.setWindowRect({ width: 860, height: 560 });
      await this.settle();
      writeFileSync(join(SHOTS_DIR, `${name}-860x560.png`), await this.picture());
      await this.session.setWindowRect({ width: 900, height: 640 });
      await this.settle();
    }
  }

  // WebKit takes the picture after the page's next drawing, and the page, drawn without
  // compositing, draws only when something changed: while the picture is taken, a mark
  // that draws nothing (transparent, one pixel) changes on every frame.
  private async picture(): Promise<Buffer> {
    await this.session.execute(
      `const mark = document.createElement('span');
       mark.id = 'kt-e2e-mark';
       mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;overflow:hidden;color:transparent;pointer-events:none';
       document.body.append(mark);
       const tick = () => { mark.textContent = mark.textContent === '.' ? ':' : '.'; window.__kvMark = requestAnimationFrame(tick); };
       tick();`,
    );
    try {
      return await this.session.screenshot();
    } finally {
      await this.session.execute('cancelAnimationFrame(window.__kvMark); document.getElementById("kt-e2e-mark")?.remove();');
    }
  }

  // Lets the running animations and transitions end, then two frames, before a picture.
  private async settle(): Promise<void> {
    await this.session.execute(
      'return Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))).then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))',
    );
  }

  async close(): Promise<void> {
    // Deleting the session ends the agent; the sidecar it started is stopped by hand.
    await this.session.delete().catch(() => {});
    const quessel = join(BIN_DIR, 'quessel');
    try {
      execFileSync(quessel, ['stop'], { env: this.home.env(), stdio: 'ignore', timeout: 15000 });
    } catch {
      // nothing was running
    }
    // The next scenario's driver starts once this one has gone.
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const gone = new Promise((r) => this.driver.once('exit', r));
      this.driver.kill();
      await Promise.race([gone, new Promise((r) => setTimeout(r, scaled(10000)))]);
    }
  }

  driverLog(): string {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }
}
