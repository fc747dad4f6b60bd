import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { MockBridge } from '../testing/mock-bridge';
import { Device, platformName } from './device';

afterEach(() => cleanup());

const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const device = { name: 'build-box', platform: 'linux', last_seen_at: ago(90_000) };
const linked = { linked: true, organization_name: 'Acme', account_email: 'ana@acme.example', account_name: 'Ana', attribution_label: '' };
const managed = { linked: false, organization_name: 'Acme', account_email: null, account_name: null, attribution_label: 'floor-3' };

function sub(): string | null {
  return document.querySelector('.kt-header-sub')?.textContent ?? null;
}

describe('This device', () => {
  it('shows the linked account, the machine and its last contact', async () => {
    new MockBridge({ this_device: device, device_identity: linked });
    render(<Device />);
    expect(sub()).toBe('Loading…');
    expect(screen.getByText('Checking…')).toBeTruthy();
    await screen.findByText('ana@acme.example');
    expect(screen.getByText('Signed in as')).toBeTruthy();
    expect(screen.getByText('Linked to your account in Acme. This machine’s AI traffic is inspected under it.')).toBeTruthy();
    expect(sub()).toBe('Linux · last seen just now');
    expect(screen.getByText('build-box')).toBeTruthy();
    expect(screen.getByText('The hostname this machine is enrolled under.')).toBeTruthy();
    expect(screen.getByText('Other machines in your organization are managed from the dashboard')).toBeTruthy();
  });

  it.each([
    [{ ...device, last_seen_at: ago(3 * 3600_000 + 5000) }, 'Linux · last seen 3h ago'],
    [{ name: '', platform: 'plan9', last_seen_at: null }, 'plan9 · last seen never'],
    [{ name: 'x', platform: null, last_seen_at: 'yesterday' }, 'Unknown platform · last seen unknown'],
  ])('header for %j', async (d, text) => {
    new MockBridge({ this_device: d, device_identity: linked });
    render(<Device />);
    await waitFor(() => expect(sub()).toBe(text));
  });

  it('names the platforms it knows', () => {
    expect(['macos', 'windows', 'linux', 'browser', 'other', ''].map(platformName)).toEqual([
      'macOS',
      'Windows',
      'Linux',
      'Browser',
      'other',
      'Unknown platform',
    ]);
  });

  it('keeps a managed device signed in and explains who manages it', async () => {
    new MockBridge({ this_device: device, device_identity: managed });
    render(<Device />);
    await screen.findByText('Managed device');
    const text = screen.getByText(/Enrolled into Acme by an administrator/).textContent;
    expect(text).toBe(
      'Enrolled into Acme by an administrator, so nobody signed in on this machine and Kestrelon has no account for it. Its activity is attributed to floor-3 — a label set at rollout, not a verified sign-in.',
    );
    expect(screen.getByText('floor-3').className).toContain('kt-pill');
    const button = screen.getByRole('button', { name: 'Sign out' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-describedby')).toBe('signout-why');
    expect(document.getElementById('signout-why')?.textContent).toBe(
      'Acme manages this device, so it stays signed in from here. An administrator can remove it from the dashboard.',
    );
  });

  it('says "your organization" when the managed identity names none, and leaves out a missing label', async () => {
    new MockBridge({ this_device: device, device_identity: { ...managed, organization_name: null, attribution_label: '' } });
    render(<Device />);
    await screen.findByText('Managed device');
    expect(screen.getByText(/^Enrolled into/).textContent).toBe(
      'Enrolled into your organization by an administrator, so nobody signed in on this machine and Kestrelon has no account for it.',
    );
    expect(document.getElementById('signout-why')?.textContent).toMatch(/^your organization manages this device/);
  });

  it('signs out only after the confirmation, and Cancel sends nothing', async () => {
    const bridge = new MockBridge({ this_device: device, device_identity: linked, sign_out: null });
    render(<Device />);
    await screen.findByText('ana@acme.example');
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('sign_out')).toHaveLength(0);
    expect(screen.queryByRole('button', { name: 'Yes, sign out' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    const held = bridge.hold('sign_out');
    fireEvent.click(screen.getByRole('button', { name: 'Yes, sign out' }));
    const busy = await screen.findByRole('button', { name: 'Signing out…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    held.resolve(null);
    await screen.findByText(/^Signed out\. This machine’s credential has been revoked and removed/);
    expect(sub()).toBe('Not connected');
    expect(screen.queryByText('Signed in as')).toBeNull();
    expect(screen.queryByText('Machine')).toBeNull();
  });

  it('keeps both buttons and the machine signed in when the sign-out is refused', async () => {
    new MockBridge({ this_device: device, device_identity: linked }).fail('sign_out', 'the fleet service refused: 503');
    render(<Device />);
    await screen.findByText('ana@acme.example');
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    fireEvent.click(screen.getByRole('button', { name: 'Yes, sign out' }));
    expect((await screen.findByRole('alert')).textContent).toContain('the fleet service refused: 503');
    expect(screen.getByRole('button', { name: 'Yes, sign out' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(sub()).toBe('Linux · last seen just now');
  });

  it('says there is nothing to show when the agent names no device', async () => {
    new MockBridge({ this_device: null, device_identity: linked });
    render(<Device />);
    await screen.findByText(/^Kestrelon didn’t say which device this is/);
    expect(screen.queryByText('Sign out')).toBeNull();
    expect(sub()).toBeNull();
  });

  it('stays failed after a failed device read, and "Try again" loads both again', async () => {
    const bridge = new MockBridge({ device_identity: linked }).fail('this_device', 'the fleet service answered 500');
    render(<Device />);
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toContain('the fleet service answered 500');
    expect(sub()).toBeNull();
    fireEvent.click(banner);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(sub()).toBeNull(); // not "Loading…": nothing is loading
    expect(screen.queryByText('Machine')).toBeNull();
    await screen.findByText('ana@acme.example'); // the identity still shows
    bridge.answer('this_device', device);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(sub()).toBe('Loading…');
    expect(screen.getByText('Checking…')).toBeTruthy();
    await waitFor(() => expect(sub()).toBe('Linux · last seen just now'));
    expect(bridge.callsOf('this_device')).toHaveLength(2);
    expect(bridge.callsOf('device_identity')).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
  });

  it('still allows signing out when the identity cannot be checked', async () => {
    new MockBridge({ this_device: device }).fail('device_identity', 'no network');
    render(<Device />);
    await screen.findByText('Couldn’t check what this device is signed in as: no network');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Sign out' }) as HTMLButtonElement).disabled).toBe(false));
  });
});
