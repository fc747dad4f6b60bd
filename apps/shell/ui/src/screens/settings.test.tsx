import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import '../bridge';
import { states } from '../testing/fixtures';
import { MockBridge } from '../testing/mock-bridge';
import { renderPage } from '../testing/render';
import type { UpdateSettingsView } from '../types';
import { Settings, lastCheckedText } from './settings';

afterEach(() => cleanup());

const view = (over: Partial<UpdateSettingsView> = {}): UpdateSettingsView => ({
  mode: 'automatic',
  channel: 'stable',
  current_version: '0.8.2',
  last_check: Math.floor(Date.now() / 1000) - 300,
  managed: false,
  mode_locked: false,
  channel_locked: false,
  ...over,
});
const noManaged = { settings: [], problems: [] };

function bridgeWith(v: UpdateSettingsView, managed: unknown = noManaged) {
  return new MockBridge({ get_update_settings: v, managed_settings: managed, removal_offer: null, set_update_settings: null, check_now: null });
}

const radio = (name: string) => screen.getByRole('radio', { name });
const checked = () => screen.getAllByRole('radio').filter((r) => r.getAttribute('aria-checked') === 'true').map((r) => r.getAttribute('aria-label'));
const loaded = () => waitFor(() => expect(document.querySelector('.kt-header-sub')?.textContent).toBe('v0.8.2'));
const status = () => document.querySelector('.kt-check-status')?.textContent;

describe('Settings', () => {
  it('shows the version, the stored mode and channel and the last check', async () => {
    bridgeWith(view());
    render(<Settings upToDate={0} />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await screen.findByText('v0.8.2');
    expect(checked()).toEqual(['Automatic']);
    expect(screen.getByRole('switch', { name: 'Beta updates' }).getAttribute('aria-checked')).toBe('false');
    expect(status()).toBe('Last checked 5m ago');
    expect(screen.queryByText('Update settings are managed by your organization.')).toBeNull();
    expect(screen.queryByRole('region', { name: 'Set by your organization' })).toBeNull();
    expect(radio('Off').getAttribute('tabindex')).toBe('0');
  });

  it.each([
    [null, 'Never checked'],
    [Math.floor(Date.now() / 1000) - 10, 'Last checked Just now'],
    [Math.floor(Date.now() / 1000) - 7200, 'Last checked 2h ago'],
  ])('last check %s reads %j', (t, text) => {
    expect(lastCheckedText(t)).toBe(text);
  });

  it('locks the mode rows when the organisation fixes the mode', async () => {
    const bridge = bridgeWith(view({ managed: true, mode_locked: true, channel_locked: true, mode: 'notify' }));
    render(<Settings upToDate={0} />);
    await screen.findByText('Update settings are managed by your organization.');
    for (const name of ['Automatic', 'Notify me', 'Off']) expect(radio(name).hasAttribute('tabindex')).toBe(false);
    expect(radio('Off').className).toContain('is-dim');
    expect(radio('Notify me').className).not.toContain('is-dim');
    fireEvent.click(radio('Off'));
    fireEvent.keyDown(radio('Automatic'), { key: 'Enter' });
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    expect(bridge.callsOf('set_update_settings')).toHaveLength(0);
    expect(checked()).toEqual(['Notify me']);
  });

  it('shows a chosen mode at once and returns to the stored one when refused', async () => {
    const bridge = bridgeWith(view());
    bridge.fail('set_update_settings', 'could not write update.json');
    render(<Settings upToDate={0} />);
    await screen.findByText('v0.8.2');
    const held = bridge.hold('set_update_settings');
    fireEvent.keyDown(radio('Off'), { key: ' ' });
    await waitFor(() => expect(checked()).toEqual(['Off']));
    expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
    // Busy: another change is ignored.
    fireEvent.click(radio('Notify me'));
    held.reject('could not write update.json');
    expect((await screen.findByRole('alert')).textContent).toContain('could not write update.json');
    await waitFor(() => expect(checked()).toEqual(['Automatic']));
    expect(bridge.callsOf('set_update_settings')).toEqual([{ cmd: 'set_update_settings', args: { mode: 'off', channel: 'stable' } }]);
  });

  it('sends the stored mode with the channel the beta switch chooses', async () => {
    const bridge = bridgeWith(view({ mode: 'notify' }));
    render(<Settings upToDate={0} />);
    await screen.findByText('v0.8.2');
    bridge.answer('get_update_settings', view({ mode: 'notify', channel: 'beta' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Beta updates' }).getAttribute('aria-checked')).toBe('true'));
    await screen.findByRole('button', { name: 'Check now' });
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await waitFor(() => expect(bridge.callsOf('set_update_settings')).toHaveLength(2));
    expect(bridge.callsOf('set_update_settings').map((c) => c.args)).toEqual([
      { mode: 'notify', channel: 'beta' },
      { mode: 'notify', channel: 'stable' },
    ]);
  });

  it('ends a check with "Checked just now", or "You’re up to date" when the agent said so meanwhile', async () => {
    const bridge = bridgeWith(view());
    const { rerender } = render(<Settings upToDate={0} />);
    await screen.findByText('v0.8.2');
    let held = bridge.hold('check_now');
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect((await screen.findByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
    held.resolve(null);
    await waitFor(() => expect(status()).toBe('Checked just now'));
    expect(bridge.callsOf('get_update_settings')).toHaveLength(2);

    held = bridge.hold('check_now');
    fireEvent.click(await screen.findByRole('button', { name: 'Check now' }));
    await waitFor(() => expect(status()).toBe('Last checked 5m ago'));
    rerender(<Settings upToDate={1} />);
    held.resolve(null);
    await screen.findByRole('button', { name: 'Check now' });
    expect(status()).toBe('You’re up to date');
  });

  it('shows a failed check in the banner and keeps the time of the last check', async () => {
    const bridge = bridgeWith(view());
    bridge.fail('check_now', 'Software updates are turned off by your organisation');
    render(<Settings upToDate={0} />);
    await screen.findByText('v0.8.2');
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Software updates are turned off by your organisation');
    expect(status()).toBe('Last checked 5m ago');
    expect(screen.queryByText('Checked just now')).toBeNull();
  });

  it('says "You’re up to date" for an update-none that came before the screen drew', async () => {
    bridgeWith(view());
    render(<Settings upToDate={1} />);
    await screen.findByText('v0.8.2');
    expect(status()).toBe('You’re up to date');
  });

  it('lists the organisation’s settings and the problems found', async () => {
    bridgeWith(view(), {
      settings: [{ key: 'updater_enabled', label: 'Software updates', value: 'Off' }],
      problems: ['disclosure: "" is not one of masked, metadata_only'],
    });
    render(<Settings upToDate={0} />);
    const region = await screen.findByRole('region', { name: 'Set by your organization' });
    expect(region.textContent).toContain('Your organization manages these settings on this device. They can’t be changed here.');
    const row = region.querySelector('[data-managed-key="updater_enabled"]')!;
    expect(row.getAttribute('aria-label')).toBe('Software updates: Off (locked)');
    expect(row.textContent).toContain('Software updates');
    expect(row.querySelector('[title="Managed by your organization"]')).toBeTruthy();
    const problems = screen.getByRole('status');
    expect(problems.textContent).toContain('Some of your organization’s settings couldn’t be applied. Give your IT team this:');
    expect(problems.querySelectorAll('li')[0].textContent).toBe('disclosure: "" is not one of masked, metadata_only');
  });

  it('shows problems without the sentence about managed settings when none applied', async () => {
    bridgeWith(view(), { settings: [], problems: ['could not read /etc/kestrelon/managed.json: invalid data'] });
    render(<Settings upToDate={0} />);
    const region = await screen.findByRole('region', { name: 'Set by your organization' });
    expect(region.textContent).not.toContain('They can’t be changed here.');
    expect(region.textContent).toContain('invalid data');
  });

  it('leaves out the organisation section when managed_settings fails', async () => {
    bridgeWith(view()).fail('managed_settings', 'nope');
    render(<Settings upToDate={0} />);
    await screen.findByText('v0.8.2');
    expect(screen.queryByText('Set by your organization')).toBeNull();
  });

  it('selects nothing and changes nothing when the settings cannot be read', async () => {
    const bridge = bridgeWith(view()).fail('get_update_settings', 'update.json is not valid');
    render(<Settings upToDate={0} />);
    expect((await screen.findByRole('alert')).textContent).toContain('update.json is not valid');
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(checked()).toEqual([]);
    fireEvent.click(radio('Off'));
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    expect(bridge.callsOf('set_update_settings')).toHaveLength(0);
  });
});

describe('update-none through the shell', () => {
  const answers = { get_update_settings: view(), managed_settings: noManaged, removal_offer: null, check_now: null };

  it('tells Settings only while it is shown', async () => {
    const { bridge, store } = await renderPage(states.off, answers);
    act(() => bridge.emit('update-none', null)); // a check that ended on the Overview
    act(() => store.navigate('settings'));
    await loaded();
    expect(status()).toBe('Last checked 5m ago');
    act(() => bridge.emit('update-none', null));
    await waitFor(() => expect(status()).toBe('You’re up to date'));
    act(() => store.navigate('about'));
    act(() => store.navigate('settings'));
    await loaded();
    expect(status()).toBe('Last checked 5m ago');
  });

  it('shows the outcome of the tray’s check when both events reached a page still loading', async () => {
    // The tray opens Settings, then its check finds nothing, before the page listens.
    (globalThis as unknown as { __kvEvent: (e: string, p: string) => void }).__kvEvent('navigate', '{"section":"settings"}');
    (globalThis as unknown as { __kvEvent: (e: string, p: string) => void }).__kvEvent('update-none', 'null');
    await renderPage(states.off, answers);
    await loaded();
    expect(status()).toBe('You’re up to date');
  });
});
