// The window's processes from outside: its page's web process killed with SIGKILL while
// Activity is open, then a second launch of the agent. The page is loaded again, on
// Activity, and works (a click on a section changes the section); the agent and its
// tray never noticed. And the page is drawn on the CPU: its web process makes no GL
// context.
//
// The second look attaches another driver with --target to the running window program.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, BIN_DIR, Home } from './agent';
import { Session, until } from './webdriver';

let agent: Agent | null = null;
let home: Home | null = null;
let driver: ChildProcess | null = null;
afterEach(async () => {
  await agent?.close();
  driver?.kill();
  // The first session died with its page, so deleting it may not have ended the agent.
  if (home) for (const { pid } of processes(home, 'quessel-shell')) process.kill(pid, 'SIGTERM');
  agent = null;
  home = null;
  driver = null;
});

// The processes of one program started for this HOME (comm is cut to 15 characters),
// with their environment.
function processes(h: Home, comm: string): { pid: number; env: string[] }[] {
  const found: { pid: number; env: string[] }[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== comm.slice(0, 15)) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${h.home}`)) found.push({ pid: Number(entry), env });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
const webProcesses = (h: Home) => processes(h, 'WebKitWebProcess').map((p) => p.pid);

// The names of a process's threads (cut to 15 characters, as the kernel keeps them).
function threads(pid: number): string[] {
  return readdirSync(`/proc/${pid}/task`).map((t) => {
    try {
      return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  });
}

async function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

// A second WebDriver session on the window program that already runs, through the
// inspector address WebKitWebDriver gave it at the first launch.
async function attach(h: Home): Promise<Session> {
  const [window] = processes(h, 'quessel-window');
  const target = window?.env.find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='))?.split('=')[1];
  if (!target) throw new Error('the window program has no inspector address');
  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=${target}`], { env: h.env(), stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  await until(async () => (await fetch(`${base}/status`)).ok, 'the second WebKitWebDriver to listen');
  return Session.create(base, {});
}

const activeSection = (s: Session) =>
  s.execute<string | null>('return document.querySelector("nav [aria-current=page]")?.textContent ?? null');

describe('window', () => {
  it('a killed web process: the page comes back on its section and works after a second launch', async () => {
    home = new Home('webprocess').file('config.json', {
      base_url: 'http://127.0.0.1:9/api/v1',
      api_key: 'kt_device_e2e_0123456789',
      dashboard_url: null,
    });
    const h = home;
    agent = await Agent.launch(h);
    await agent.click('Activity', 'nav//button');
    await until(async () => (await activeSection(agent!.session))?.includes('Activity'), 'Activity to be open');
    const before = await until(async () => {
      const pids = webProcesses(h);
      return pids.length > 0 ? pids : undefined;
    }, 'the page to have a web process');
    for (const pid of before) process.kill(pid, 'SIGKILL');

    // The window program loads the page again in a new web process.
    await until(async () => {
      const pids = webProcesses(h);
      return pids.length > 0 && pids.every((p) => !before.includes(p)) ? pids : undefined;
    }, 'a new web process', 15000);

    // A second launch hands over to the running agent, which shows its window.
    execFileSync(join(BIN_DIR, 'quessel-shell'), [], { env: h.env(), timeout: 5000 });
    const session = await attach(h);
    await until(() => session.execute<boolean>('return !!document.querySelector(".kt-app nav")'), 'the page again', 15000);
    expect(await activeSection(session)).toContain('Activity');
    expect(await session.execute<string>('return location.search')).toBe('?section=activity');
    for (const section of ['AI Tools', 'Overview']) {
      await session.click(await until(() => session.findByText(section, 'nav//button'), `"${section}" to click`));
      await until(async () => (await activeSection(session))?.includes(section), `${section} to be the open section`);
    }
    const logs = join(h.data, 'logs');
    const log = readdirSync(logs).map((f) => readFileSync(join(logs, f), 'utf8')).join('');
    expect(log).toContain("the page's web process ended; loading the page again");
    expect(processes(h, 'quessel-shell')).toHaveLength(1);
  });

  it('draws the page on the CPU: no compositing thread and no GL context in its web process', async () => {
    // With GL, a desktop without a GPU draws through Mesa's software driver, which first
    // compiles its shaders; on a cold shader cache (a new account) the window stood on a
    // blank page for seconds after the page had its data.
    home = new Home('renderer').deviceKey().events([{ decision: 'allow', app: 'ChatGPT', host: 'chatgpt.com', ago_s: 60 }]);
    const h = home;
    agent = await Agent.launch(h);
    await until(() => agent!.session.execute<boolean>('return !!document.querySelector(".kt-spark-bar")'), 'the chart');
    // Two frames drawn since the chart stood in the page.
    await agent.session.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    const [web] = webProcesses(h);
    expect(web).toBeDefined();
    // WebKit's compositing thread and Skia's GL worker come with accelerated drawing,
    // llvmpipe's threads with a context on Mesa's software driver.
    expect(threads(web).filter((t) => /Compositor|SkiaGPU|llvmpipe/.test(t))).toEqual([]);
  });
});
