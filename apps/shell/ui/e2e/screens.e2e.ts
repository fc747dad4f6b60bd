// The Activity, AI Tools, Settings, Help and About screens in the real agent: answers
// from real files in a fresh HOME, checked the way a user reads them, with screenshots
// of each screen (light and dark, at the window's size and at its minimum).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, Home } from './agent';
import { until } from './webdriver';

let agent: Agent | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
});

const DOWN = '\uE015';

// A device key whose Engine is a closed loopback port: the fleet and update requests
// fail at once and nothing leaves the machine.
function connected(home: Home): Home {
  return home.file('config.json', { base_url: 'http://127.0.0.1:9/api/v1', api_key: 'kt_device_e2e_0123456789', dashboard_url: null });
}

// Opens a section from the sidebar.
async function open(a: Agent, label: string): Promise<void> {
  await a.click(label, 'nav//button');
}

function sqlite(home: Home, script: string): void {
  execFileSync('sqlite3', [join(home.data, 'events.db')], { input: script });
}

// The pressed filter pills' texts.
function pressedPills(a: Agent): Promise<string[]> {
  return a.session.execute<string[]>(
    'return [...document.querySelectorAll(".kt-filters [aria-pressed=true]")].map((b) => b.textContent)',
  );
}

function pillTexts(a: Agent): Promise<string[]> {
  return a.session.execute<string[]>('return [...document.querySelectorAll(".kt-filters button")].map((b) => b.textContent)');
}

function optionTexts(a: Agent): Promise<string[]> {
  return a.session.execute<string[]>('return [...document.querySelectorAll("[role=option]")].map((o) => o.textContent)');
}

function headerSub(a: Agent): Promise<string | null> {
  return a.session.execute<string | null>('return document.querySelector(".kt-screen .kt-header-sub")?.textContent ?? null');
}

describe('screens', () => {
  it('Activity: pills, filters, search, keys, the detail and outside text', async () => {
    const home = connected(new Home('activity'))
      .events([
        { ago_s: 400, decision: 'allow', preview: 'plan the sprint' },
        { ago_s: 300, decision: 'allow', app: 'Claude', host: 'claude.ai', preview: 'summarise this' },
        { ago_s: 200, decision: 'allow', app: 'Gemini', host: 'gemini.google.com', preview: 'a poem' },
        { ago_s: 100, decision: 'redact', preview: 'key=•••• ••••.x [REDACTED token]', findings: ['api key'] },
      ]);
    agent = await Agent.launch(home);
    await open(agent, 'Activity');
    await agent.waitForText('This device · 4 events');
    expect(await pillTexts(agent)).toEqual(['All · 4', 'Allowed · 3', 'Redacted · 1', 'Blocked · 0']);
    await agent.click('Blocked · 0', 'button');
    await agent.waitForText('No events match this filter.');
    await agent.click('All · 4', 'button');

    const search = await agent.session.find('.kt-search input');
    await agent.session.sendKeys(search, 'chatgpt');
    await until(async () => (await optionTexts(agent!)).length === 2, 'two ChatGPT rows');
    for (const t of await optionTexts(agent)) expect(t).toContain('ChatGPT');
    await agent.session.execute('const i = document.querySelector(".kt-search input"); i.value = ""; i.dispatchEvent(new Event("input", {bubbles: true}))');
    await until(async () => (await optionTexts(agent!)).length === 4, 'all rows again');

    // Down Arrow in the list opens the first row: the redaction.
    await agent.session.execute('document.querySelector("[role=listbox]").focus()');
    await agent.session.sendKeys(await agent.session.find('[role=listbox]'), DOWN);
    await agent.waitForText('Event detail');
    const marks = await agent.session.execute<[string, string][]>(
      'return [...document.querySelectorAll(".kt-pane-detail .kt-code mark")].map((m) => [m.textContent, m.className])',
    );
    expect(marks).toEqual([
      ['•••• ••••.', 'is-warning'],
      ['[REDACTED token]', 'is-warning'],
    ]);
    const id = execFileSync('sqlite3', [join(home.data, 'events.db'), "SELECT id FROM events WHERE decision = 'redact'"]).toString().trim();
    expect(await agent.pageText()).toContain(`KT-${id}`);
    await agent.shot('activity-light');

    // Outside text is only ever text.
    const evil = '<img src=x onerror=alert(1)>';
    sqlite(home, `INSERT INTO events (ts, host, app, decision, preview) VALUES (strftime('%s','now'), '${evil}', '', 'allow', '${evil}');`);
    await agent.waitForText(`Sent to ${evil}`, 8000);
    expect(await agent.session.execute<number>('return document.querySelectorAll("img").length')).toBe(0);

    // A held event chosen by the Held filter keeps its pill pressed after it leaves the newest.
    sqlite(home, "INSERT INTO events (ts, host, app, decision) VALUES (strftime('%s','now'), 'claude.ai', 'Claude', 'hold');");
    await agent.click('Held · 1', 'button');
    const newer = Array.from({ length: 200 }, () => "(strftime('%s','now'), 'chatgpt.com', 'ChatGPT', 'allow', 'later')").join(',');
    sqlite(home, `INSERT INTO events (ts, host, app, decision, preview) VALUES ${newer};`);
    await until(async () => (await pressedPills(agent!)).join() === 'Held · 0', '"Held · 0" pressed', 8000);
    await agent.waitForText('No events match this filter.');
  });

  it('AI Tools: turning monitoring on and a write that fails', async () => {
    const home = connected(new Home('tools'));
    agent = await Agent.launch(home);
    await open(agent, 'AI Tools');
    await until(async () => (await headerSub(agent!)) === '0 of 17 monitored', '"0 of 17 monitored"');
    const tools = join(home.data, 'tools.json');
    expect(JSON.parse(readFileSync(tools, 'utf8')).unmonitored).toContain('ChatGPT');
    await agent.session.click(await agent.session.find('[aria-label="Monitor ChatGPT"]'));
    await until(async () => (await headerSub(agent!)) === '1 of 17 monitored', '"1 of 17 monitored"');
    await until(async () => !JSON.parse(readFileSync(tools, 'utf8')).unmonitored.includes('ChatGPT'), 'tools.json without ChatGPT');
    expect(JSON.parse(readFileSync(tools, 'utf8')).unmonitored).toHaveLength(16);
    await agent.shot('tools-light');

    rmSync(tools);
    mkdirSync(tools);
    const sw = await agent.session.find('[aria-label="Monitor ChatGPT"]');
    await agent.session.click(sw);
    await agent.waitForText('Is a directory (os error 21)');
    expect(await agent.pageText()).toMatch(/could not rename .*: Is a directory \(os error 21\)/);
    await until(async () => (await agent!.session.attribute(sw, 'aria-checked')) === 'true', 'the switch back on');
  });

  it('Settings: the organisation’s settings and their problems', async () => {
    const home = connected(new Home('settings')).policy({ updater_enabled: 0, disclosure: '' });
    agent = await Agent.launch(home);
    await open(agent, 'Settings');
    const region = await until(() => agent!.session.find('[role=region][aria-label="Set by your organization"]'), 'the organisation section');
    expect(await agent.session.execute<string>('return document.querySelector("[role=region] .kt-section-title").textContent')).toBe(
      'Set by your organization',
    );
    expect(await agent.session.execute<string>('return arguments[0].textContent', [region])).toContain(
      'Your organization manages these settings on this device.',
    );
    const row = await agent.session.find('[data-managed-key="updater_enabled"]');
    expect(await agent.session.attribute(row, 'aria-label')).toBe('Software updates: Off (locked)');
    const rowText = await agent.session.execute<string[]>(
      'return [...document.querySelectorAll("[data-managed-key=updater_enabled] .kt-row-meta > *")].map((e) => e.textContent)',
    );
    expect(rowText).toEqual(['Software updates', 'Off']);
    const problems = await agent.session.execute<string>('return document.querySelector(".kt-problems").textContent');
    expect(problems).toContain('Some of your organization’s settings couldn’t be applied. Give your IT team this:');
    await until(async () => (await headerSub(agent!)) === 'v0.8.2', 'the update settings');

    // The organisation turned updates off: a check says so in the banner.
    await agent.click('Check now', 'button');
    await agent.waitForText('Software updates are turned off by your organisation');
    await until(() => agent!.session.findByText('Check now', 'button'), 'the check to end');
    const status = await agent.session.execute<string>('return document.querySelector(".kt-check-status").textContent');
    expect(status).not.toBe('Checked just now');
    expect(await agent.session.execute<string>('return document.querySelector(".kt-error-banner").textContent')).toBe(
      'Software updates are turned off by your organisation',
    );
    await agent.shot('settings-light');

    await agent.session.click(await agent.session.find('[role=radio][aria-label="Off"]'));
    await until(
      async () => (await agent!.session.attribute(await agent!.session.find('[role=radio][aria-label="Off"]'), 'aria-checked')) === 'true',
      'Off selected',
    );
    await until(async () => {
      const file = join(home.data, 'update.json');
      return existsSync(file) && JSON.parse(readFileSync(file, 'utf8')).mode === 'off';
    }, 'update.json to hold mode "off"');
  });

  it('Help copies the diagnostics; About shows what is not covered', async () => {
    const home = connected(new Home('help'));
    agent = await Agent.launch(home);
    await open(agent, 'Help');
    await agent.waitForText('HTTPS inspection needs your approval');
    await agent.shot('help-light');
    await agent.click('Copy diagnostics', 'button');
    await agent.waitForText('Copied — paste it to us');
    const clip = execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env: home.env(), timeout: 5000 }).toString();
    expect(clip.startsWith('Kestrelon Vantle 0.8.2')).toBe(true);
    expect(clip).toContain('platform: linux');
    await until(async () => (await agent!.pageText()).includes('Copy diagnostics'), 'the label back', 6000);

    await open(agent, 'About');
    await agent.waitForText('Certificate not trusted');
    await agent.waitForText('GNOME not protected');
    expect(await agent.pageText()).toContain('Troubleshoot →');
    const footer = await agent.session.execute<string>('return [...document.querySelectorAll(".kt-screen .kt-footer")].pop().textContent');
    expect(footer).toBe('GNOME not protected');
    await agent.shot('about-light');

    // The Engine cannot be reached: the failed state with its "Try again".
    await open(agent, 'This device');
    await agent.waitForText('Try again');
    await agent.shot('device-failed-light', 'default');
  });

  it('every screen in the dark', async () => {
    const home = connected(new Home('dark'))
      .policy({ updater_enabled: 0, disclosure: '' })
      .events([
        { ago_s: 90000, decision: 'block', preview: 'AKIA•••••••••••• in config', findings: ['aws key'] },
        { ago_s: 300, decision: 'allow', app: 'Claude', host: 'claude.ai', preview: 'summarise this' },
        { ago_s: 100, decision: 'redact', preview: 'key=•••• ••••.x [REDACTED token]', findings: ['api key'] },
      ]);
    agent = await Agent.launch(home, { dark: true });
    await open(agent, 'Activity');
    await agent.waitForText('This device · 3 events');
    await agent.session.execute('document.querySelector("[role=listbox]").focus()');
    await agent.session.sendKeys(await agent.session.find('[role=listbox]'), DOWN);
    await agent.waitForText('Event detail');
    await agent.shot('activity-dark');
    for (const [label, text, name] of [
      ['AI Tools', 'monitored', 'tools-dark'],
      ['Settings', 'Give your IT team this:', 'settings-dark'],
      ['Help', 'HTTPS inspection needs your approval', 'help-dark'],
      ['About', 'Certificate not trusted', 'about-dark'],
    ]) {
      await open(agent, label);
      await agent.waitForText(text);
      await agent.shot(name);
    }
    expect(existsSync(join(home.data, 'events.db'))).toBe(true);
  });
});
