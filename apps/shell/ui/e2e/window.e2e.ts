// The window's processes from outside: its page's web process killed with SIGKILL, then
// a second launch of the agent. The page is loaded again and works (a click on a
// section changes the section); the agent and its tray never noticed.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, BIN_DIR, Home } from './agent';
import { until } from './webdriver';

let agent: Agent | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
});

// The web processes started for this HOME (comm is cut to 15 characters).
function webProcesses(home: Home): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (!readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(`HOME=${home.home}`)) continue;
      pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

const activeSection = (a: Agent) =>
  a.session.execute<string | null>('return document.querySelector("nav [aria-current=page]")?.textContent ?? null');

describe('window', () => {
  it('a killed web process: the page comes back and works after a second launch', async () => {
    const home = new Home('webprocess').file('config.json', {
      base_url: 'http://127.0.0.1:9/api/v1',
      api_key: 'kt_device_e2e_0123456789',
      dashboard_url: null,
    });
    agent = await Agent.launch(home);
    const before = await until(async () => {
      const pids = webProcesses(home);
      return pids.length > 0 ? pids : undefined;
    }, 'the page to have a web process');
    for (const pid of before) process.kill(pid, 'SIGKILL');

    // The page is loaded again in a new web process.
    await until(async () => {
      const pids = webProcesses(home);
      return pids.length > 0 && pids.every((p) => !before.includes(p)) ? pids : undefined;
    }, 'a new web process', 15000);
    await until(() => agent!.session.execute<boolean>('return !!document.querySelector(".kt-app nav")'), 'the page again', 15000);

    // A second launch hands over to the running agent, which shows its window.
    execFileSync(join(BIN_DIR, 'quessel-shell'), [], { env: home.env(), timeout: 5000 });
    await agent.click('AI Tools', 'nav//button');
    await until(async () => (await activeSection(agent!)) === 'AI Tools', 'AI Tools to be the open section');
    await agent.click('Activity', 'nav//button');
    await until(async () => (await activeSection(agent!)) === 'Activity', 'Activity to be the open section');
    expect(readFileSync(join(home.data, 'logs', readdirSync(join(home.data, 'logs'))[0]), 'utf8')).toContain(
      "the page's web process ended; loading the page again",
    );
  });
});
