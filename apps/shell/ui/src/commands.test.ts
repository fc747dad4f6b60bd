import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import * as commands from './commands';
import { declaredCommands } from './commands';
import { snapshot, status, event } from './testing/fixtures';
import { MockBridge } from './testing/mock-bridge';

const SRC = dirname(fileURLToPath(import.meta.url));
const SHELL = join(SRC, '..', '..');

function filesUnder(dir: string, keep: (path: string) => boolean, skipDirs: string[] = []): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return skipDirs.includes(entry.name) ? [] : filesUnder(path, keep, skipDirs);
    return keep(path) ? [path] : [];
  });
}

describe('the command list', () => {
  it('is the only caller of the bridge’s invoke', () => {
    // The bridge itself, its own test, this file and the mocks may name it.
    const allowed = new Set(['commands.ts', 'bridge.ts', 'bridge.test.ts']);
    const callers = filesUnder(SRC, (p) => /\.tsx?$/.test(p), ['testing'])
      .filter((p) => !allowed.has(relative(SRC, p)))
      .filter((p) => /\binvoke\s*[(<]/.test(readFileSync(p, 'utf8')))
      .map((p) => relative(SRC, p));
    expect(callers).toEqual([]);
  });

  it('declares each name once, in the form the agent’s build reads', () => {
    const text = readFileSync(join(SRC, 'commands.ts'), 'utf8');
    const written = [...text.matchAll(/(?:command|>)\('([a-z_]+)'/g)].map((m) => m[1]);
    expect(written).toEqual(declaredCommands());
    expect(new Set(written).size).toBe(written.length);
    expect(written.length).toBeGreaterThan(0);
  });

  it('names only commands the agent’s sources name', () => {
    const agent = filesUnder(SHELL, (p) => p.endsWith('.cpp'), ['ui', 'tests', 'testing'])
      .map((p) => readFileSync(p, 'utf8'))
      .join('\n');
    const unknown = declaredCommands().filter((name) => !agent.includes(`"${name}"`));
    expect(unknown).toEqual([]);
  });

  it('is the list the mocked agent takes answers for', () => {
    const bridge = new MockBridge();
    expect(() => bridge.answer('set_tool_monitor', null)).toThrow('`set_tool_monitor`, which commands.ts does not declare');
    expect(() => new MockBridge({ State: snapshot() })).toThrow('`State`');
    expect(() => bridge.hold('disclose_notice')).toThrow('`disclose_notice`');
    for (const name of declaredCommands()) expect(() => bridge.answer(name, null)).not.toThrow();
  });
});

// Each command with a well-formed answer, then that answer with one field of the wrong
// type and the text its caller shows.
const answers: [string, () => Promise<unknown>, unknown, unknown, string][] = [
  ['state', commands.state, snapshot({ recent: [event()] }), snapshot({ recent: [event({ ts: '2024-05-01' as never })] }), 'recent[0].ts should be a number but is a text'],
  ['state', commands.state, snapshot(), { ...snapshot(), coverage: { ...snapshot().coverage, ca_trusted: undefined } }, 'coverage.ca_trusted should be true or false but is missing'],
  ['state', commands.state, snapshot({ usage: { scans_used: 3, seat_allowance: 10, as_of: null } }), snapshot({ trend: {} as never }), 'trend should be a list but is an object'],
  ['protection_status', commands.protectionStatus, status.on, { ...status.on, running: 'yes' }, 'running should be true or false but is a text'],
  ['connect', commands.connect, { linked: true, account_email: 'a@b.example', organization_name: null }, { linked: 1 }, 'linked should be true or false but is a number'],
  ['disclosure_notice', commands.disclosureNotice, null, { disclosure: 'masked', deployment: 'cloud' }, 'organisation_set should be true or false but is missing'],
  ['list_tools', commands.listTools, [{ name: 'ChatGPT', monitored: true, events: 2, org_locked: false }], [{ name: 'ChatGPT', monitored: true, events: '2', org_locked: false }], '[0].events should be a number but is a text'],
  ['this_device', commands.thisDevice, { name: 'desk', platform: 'linux', last_seen_at: null }, { name: ['desk'] }, 'name should be a text but is a list'],
  ['device_identity', commands.deviceIdentity, { linked: false, organization_name: 'Acme', attribution_label: null }, { organization_name: 'Acme' }, 'linked should be true or false but is missing'],
  ['get_update_settings', commands.getUpdateSettings, { mode: 'notify', channel: 'stable', current_version: '0.8.2', last_check: null, managed: false, mode_locked: false, channel_locked: false }, { mode: 'notify', channel: 'stable', current_version: '0.8.2', last_check: '1714000000', managed: false, mode_locked: false, channel_locked: false }, 'last_check should be a number but is a text'],
  ['managed_settings', commands.managedSettings, { settings: [{ key: 'k', label: 'L', value: 'v' }], problems: [] }, { settings: [], problems: [404] }, 'problems[0] should be a text but is a number'],
  ['copy_diagnostics', commands.copyDiagnostics, 'Kestrelon Vantle 0.8.2', { text: 'log' }, 'it should be a text but is an object'],
  ['sign_out', commands.signOut, null, true, 'it should be null but is true or false'],
];

describe('answer checks', () => {
  it.each(answers)('%s: a good answer passes, a wrong field fails the call with its place', async (name, call, good, bad, why) => {
    const bridge = new MockBridge({ [name]: good });
    await expect(call()).resolves.toEqual(good);
    bridge.answer(name, bad);
    await expect(call()).rejects.toBe(`The agent’s answer to ${name} could not be read: ${why}`);
  });

  it('sends each command’s arguments as given', async () => {
    const bridge = new MockBridge({ set_protection: null, set_tool_monitored: null, set_update_settings: null });
    await commands.setProtection({ enabled: true });
    await commands.setToolMonitored({ name: 'Claude', monitored: false });
    await commands.setUpdateSettings({ mode: 'off', channel: 'beta' });
    expect(bridge.calls).toEqual([
      { cmd: 'set_protection', args: { enabled: true } },
      { cmd: 'set_tool_monitored', args: { name: 'Claude', monitored: false } },
      { cmd: 'set_update_settings', args: { mode: 'off', channel: 'beta' } },
    ]);
  });

  it('passes the agent’s own failure text through unchanged', async () => {
    new MockBridge().fail('check_now', 'Software updates are turned off by your organisation');
    await expect(commands.checkNow()).rejects.toBe('Software updates are turned off by your organisation');
  });
});
