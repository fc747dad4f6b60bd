// This device in the real agent against a fleet service on loopback: the linked
// account, the machine's last contact, signing out behind its confirmation, and a
// device list that fails first. Runs only in a build whose fleet commands are in
// (a build without them answers "… is not available yet").
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, Home } from './agent';
import { Fleet, fleetCommandsBuilt } from './fleet';
import { until } from './webdriver';

let agent: Agent | null = null;
let fleet: Fleet | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
  await fleet?.close();
  fleet = null;
});

const KEY = 'kt_device_e2e_0123456789';

function connected(home: Home, url: string): Home {
  return home.file('config.json', { base_url: url, api_key: KEY, dashboard_url: null });
}

async function openDevice(a: Agent): Promise<void> {
  await a.click('This device', 'nav//button');
}

function headerSub(a: Agent): Promise<string | null> {
  return a.session.execute<string | null>('return document.querySelector(".kt-screen .kt-header-sub")?.textContent ?? null');
}

function screenText(a: Agent): Promise<string> {
  return a.session.execute<string>('return document.querySelector(".kt-screen").textContent');
}

describe.skipIf(!fleetCommandsBuilt())('This device', () => {
  it('shows the linked account and signs out only after the confirmation', async () => {
    fleet = await new Fleet().start();
    fleet.revoke = 503;
    const home = connected(new Home('device'), fleet.url);
    agent = await Agent.launch(home);
    await openDevice(agent);
    await agent.waitForText('ana@acme.example');
    await until(async () => (await headerSub(agent!)) === 'Linux · last seen just now', 'the header');
    const text = await screenText(agent);
    expect(text).toContain('Signed in as');
    expect(text).toContain('Linked to your account in Acme. This machine’s AI traffic is inspected under it.');
    expect(text).toContain('build-box');
    await agent.shot('device-light');

    await agent.click('Sign out', 'button');
    await agent.click('Cancel', 'button');
    expect(fleet.requests.filter((r) => r.startsWith('DELETE'))).toEqual([]);

    // The service refuses: both buttons stay and so does the key.
    await agent.click('Sign out', 'button');
    await agent.click('Yes, sign out', 'button');
    await agent.waitForText('the engine refused the revoke (HTTP 503) — this device is still enrolled and its credential still works');
    expect(await agent.pageText()).toContain('Yes, sign out');
    expect(await agent.pageText()).toContain('Cancel');
    expect(JSON.parse(readFileSync(join(home.data, 'config.json'), 'utf8')).api_key).toBe(KEY);

    fleet.revoke = 204;
    await agent.click('Yes, sign out', 'button');
    await agent.waitForText('Signed out. This machine’s credential has been revoked and removed');
    const config = JSON.parse(readFileSync(join(home.data, 'config.json'), 'utf8'));
    expect(config.base_url).toBe(fleet.url);
    expect(config.api_key).toBeUndefined();
    expect(fleet.requests.filter((r) => r.startsWith('DELETE'))).toEqual([
      `DELETE /api/v1/fleet/devices/self ${KEY}`,
      `DELETE /api/v1/fleet/devices/self ${KEY}`,
    ]);
    await agent.waitForText('Welcome to Kestrelon', 4000);
  });

  it('dark', async () => {
    fleet = await new Fleet().start();
    agent = await Agent.launch(connected(new Home('device-dark'), fleet.url), { dark: true });
    await openDevice(agent);
    await until(async () => (await headerSub(agent!)) === 'Linux · last seen just now', 'the header');
    await agent.waitForText('ana@acme.example');
    await agent.shot('device-dark');
  });

  it('a device list that fails leaves the screen failed until "Try again" succeeds', async () => {
    fleet = await new Fleet().start();
    fleet.devices = { status: 500, body: {} };
    agent = await Agent.launch(connected(new Home('device-fail'), fleet.url));
    await openDevice(agent);
    await agent.waitForText('(HTTP 500)');
    expect(await headerSub(agent)).toBeNull();
    await agent.session.click(await agent.session.find('.kt-error-banner'));
    await until(async () => !(await agent!.pageText()).includes('HTTP 500'), 'the banner to go');
    expect(await headerSub(agent)).toBeNull();
    expect(await agent.pageText()).not.toContain('Loading…');
    fleet.devices = { status: 200 };
    await agent.click('Try again', 'button');
    await until(async () => (await headerSub(agent!)) === 'Linux · last seen just now', 'the device');
    expect(await agent.pageText()).toContain('build-box');
  });
});
