// The Overview of a connected device, with the real agent's answers from real files:
// figures from events.db, protection through the page's own toggle and the stand-in
// sidecar, trust from the NSS database, the sidecar's fault modes and the update floor.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, type EventRow, Home } from './agent';
import { until } from './webdriver';

let agent: Agent | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
});

// 10 events today (1 blocked, 2 redacted) over 8 destinations, 5 two days ago.
function week(): EventRow[] {
  const now = new Date();
  const sinceMidnight = (now.getTime() - new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()) / 1000;
  const step = Math.max(0.05, Math.min(30, sinceMidnight / 20));
  const today: EventRow[] = [
    { decision: 'block', app: 'ChatGPT', host: 'chatgpt.com', findings: ['api key'], preview: 'deploy with key=•••• ••••' },
    { decision: 'redact', app: 'Claude', host: 'claude.ai', findings: ['email'], preview: 'mail [REDACTED email] today' },
    { decision: 'redact', app: 'Gemini', host: 'gemini.google.com', threat: 'credential' },
    { decision: 'allow', app: 'Cohere', host: 'api.cohere.com', preview: '<img src=x onerror=window.__xss=1>' },
    { decision: 'allow', app: '', host: 'llm.internal.example', preview: 'summarise the quarterly notes' },
    { decision: 'allow', app: 'Perplexity', host: 'www.perplexity.ai', preview: 'best hiking trails' },
    { decision: 'allow', app: 'Mistral', host: 'mistral.ai', preview: 'translate this paragraph' },
    { decision: 'allow', app: 'Copilot', host: 'api.githubcopilot.com', preview: 'fn main() {}' },
    { decision: 'allow', app: 'ChatGPT', host: 'chatgpt.com', preview: 'draft a polite reply' },
    { decision: 'allow', app: 'ChatGPT', host: 'chatgpt.com', preview: 'what is a PAC file' },
  ].map((r, i) => ({ ...r, ago_s: (i + 1) * step }) as EventRow);
  const earlier: EventRow[] = Array.from({ length: 5 }, (_, i) => ({
    decision: 'allow' as const,
    app: 'ChatGPT',
    host: 'chatgpt.com',
    preview: `older prompt ${i}`,
    ago_s: sinceMidnight + 86400 + 43200 + i * 60,
  }));
  // In the order the sidecar writes them: oldest first.
  return [...earlier, ...today].sort((a, b) => b.ago_s - a.ago_s);
}

const js = <T>(a: Agent, body: string, args: unknown[] = []) => a.session.execute<T>(body, args);

async function turnOn(a: Agent): Promise<void> {
  await a.click('Turn on protection', 'button');
  await a.waitForText('Protection on', 20000);
}

describe('overview', () => {
  it('a device with a week of events: figures, rows, live updates and the tray note', async () => {
    const home = new Home('overview').deviceKey().events(week());
    agent = await Agent.launch(home);
    await agent.waitForText('Protection is off');
    const text = await agent.pageText();
    for (const t of ['Your AI apps are unprotected — nothing is being scanned', 'Turn on protection', '3 leaks caught',
      '2 were redacted before sending.', 'These figures are from before protection was turned off.']) {
      expect(text).toContain(t);
    }
    const sidebar = await js<{ labels: string[]; current: (string | null)[]; pill: string; version: string }>(agent, `
      const items = [...document.querySelectorAll('.kt-sidebar-item')];
      return { labels: items.map((i) => i.textContent), current: items.map((i) => i.getAttribute('aria-current')),
        pill: document.querySelector('.kt-sidebar-foot .kt-pill').textContent,
        version: document.querySelector('.kt-version').textContent };`);
    expect(sidebar).toEqual({
      labels: ['Overview', 'Activity', 'AI Tools', 'This device', 'Settings', 'Help', 'About'],
      current: ['page', null, null, null, null, null, null],
      pill: 'Not protected',
      version: 'v0.8.2',
    });

    const figures = await js<Record<string, unknown>>(agent, `
      const bars = [...document.querySelectorAll('.kt-spark-bar')];
      return {
        legend: document.querySelector('.kt-legend').innerText.replace(/\\s+/g, ' ').trim(),
        heights: bars.map((b) => b.getBoundingClientRect().height),
        blocked: [...document.querySelectorAll('.kt-spark-blocked')].map((b) => b.getBoundingClientRect().height),
        empty: bars.filter((b) => b.classList.contains('is-empty')).map((b) => b.getAttribute('aria-label')),
        recent: document.querySelectorAll('.kt-act-row').length,
        destinations: document.querySelectorAll('.kt-dest').length,
        images: document.querySelectorAll('.kt-app img').length,
        xss: window.__xss === undefined,
      };`);
    const days = await js<string[]>(agent, `return [...document.querySelectorAll('.kt-spark-day')].map((d) => d.textContent)`);
    expect(figures).toEqual({
      legend: 'Blocked 1 Sent 14',
      heights: [3, 3, 3, 3, 27, 3, 54],
      blocked: [5],
      empty: [0, 1, 2, 3, 5].map((i) => `${days[i]}: nothing sent`),
      recent: 8,
      destinations: 6,
      images: 0,
      xss: true,
    });
    expect(await agent.pageText()).toContain('<img src=x onerror=window.__xss=1>');
    await agent.shot('overview-off-light');

    // A row the sidecar writes while the Overview shows appears with the next polls.
    const now = Date.now() / 1000;
    execFileSync('sqlite3', [join(home.data, 'events.db'),
      `INSERT INTO events (ts, host, app, decision, preview) VALUES (${now}, 'poe.com', 'Poe', 'allow', 'a brand new prompt')`]);
    await agent.waitForText('a brand new prompt', 4000);

    // The tray note, once dismissed, stays away after a restart; its flag lives in the
    // agent's own folder.
    await agent.session.click(await agent.session.find('.kt-hint [aria-label="Dismiss"]'));
    await until(async () => !(await agent!.pageText()).includes('Kestrelon keeps running'), 'the note to go');
    await agent.close();
    agent = await Agent.launch(home);
    await agent.waitForText('Protection is off');
    expect(await agent.pageText()).not.toContain('Kestrelon keeps running');
    const webview = join(home.data, 'webview');
    expect(statSync(webview).mode & 0o777).toBe(0o700);
    expect(readdirSync(webview, { recursive: true }).some((f) => /localstorage/i.test(String(f)))).toBe(true);
    expect(existsSync(join(home.home, '.local', 'share', 'com.kestrelon.vantle'))).toBe(false);
    expect(existsSync(join(home.home, '.cache', 'com.kestrelon.vantle'))).toBe(false);
  });

  it('turning protection on: finish setup, then protected once the CA is trusted', async () => {
    const home = new Home('needs-trust').deviceKey();
    agent = await Agent.launch(home);
    await agent.waitForText('Protection is off');
    await agent.session.execute(`
      window.__connecting = false;
      new MutationObserver(() => { if (document.body.innerText.includes('Connecting…')) window.__connecting = true; })
        .observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await turnOn(agent);
    expect(await js(agent, 'return window.__connecting')).toBe(true);
    await agent.waitForText('Finish setup');
    const text = await agent.pageText();
    for (const t of ['Encrypted traffic isn’t being checked yet', 'Approve HTTPS inspection', 'Turn off protection']) {
      expect(text).toContain(t);
    }
    expect(text).not.toContain('Action needed — approve HTTPS inspection.');
    const toggle = await agent.session.findByText('Turn off protection', 'button');
    expect(await agent.session.attribute(toggle, 'class')).toBe('kt-btn is-ghost is-sm');
    expect(await js(agent, `return document.querySelector('.kt-sidebar-foot .kt-pill').textContent`)).toBe('Action needed');
    await agent.shot('overview-needs-trust');

    await agent.click('Activity', 'button');
    await agent.waitForText('Action needed — approve HTTPS inspection.');
    await agent.click('Fix', 'button');
    await until(
      () => js<boolean>(agent!, `return document.querySelector('.kt-sidebar-item[aria-current="page"]').textContent === 'Help'`),
      'Help to open',
    );
    await agent.click('Overview', 'button');

    home.trustCa();
    await agent.waitForText('You’re protected', 25000);
    await agent.waitForText('HTTPS inspection trusted · 1 network service covered');
    await agent.shot('overview-protected-light');
  });

  it('dark: off, then protected', async () => {
    const home = new Home('overview-dark').deviceKey().events(week()).trustCa();
    agent = await Agent.launch(home, { dark: true });
    await agent.waitForText('Protection is off');
    await agent.shot('overview-off-dark');
    await turnOn(agent);
    await agent.waitForText('HTTPS inspection trusted · 1 network service covered', 25000);
    await agent.shot('overview-protected-dark');
  });

  it('the PAC server dies: protection isn’t working, with Retry', async () => {
    const home = new Home('degraded').deviceKey().trustCa().fault('pac-dies');
    agent = await Agent.launch(home);
    await agent.waitForText('Protection is off');
    await turnOn(agent);
    await agent.waitForText('Protection isn’t working', 25000);
    await agent.waitForText('The PAC server is not running, so this PC is sending AI traffic directly');
    expect(await agent.pageText()).toContain('Retry');
    await agent.shot('overview-degraded');
  });

  it('below the update floor: the out-of-date banner, and protection cannot be turned off', async () => {
    const home = new Home('stale').deviceKey().trustCa()
      .file('update.json', { mode: 'automatic', channel: 'stable', cohort_id: 'e2e', min_version: '0.9.0' });
    agent = await Agent.launch(home);
    await agent.waitForText('Your protection is out of date — updating now to stay secure.');
    await turnOn(agent);
    const toggle = await until(() => agent!.session.findByText('Turn off protection', 'button'), 'the toggle');
    await until(async () => !(await agent!.session.enabled(toggle)), 'the toggle to be disabled');
    await agent.waitForText('1 network service covered', 25000);
    await agent.shot('overview-stale');
  });
});
