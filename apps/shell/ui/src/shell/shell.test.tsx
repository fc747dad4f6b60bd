import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { busyWeek, snapshot, states, status } from '../testing/fixtures';
import { MockBridge, deferred } from '../testing/mock-bridge';
import { renderPage } from '../testing/render';
import { App } from './app';
import { SECTIONS } from './sections';
import { ShellStore } from './store';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const sidebar = () => within(screen.getByRole('navigation', { name: 'Sections' }));

describe('start-up and fallbacks', () => {
  it('shows Loading… until the first snapshot', async () => {
    const bridge = new MockBridge({ protection_status: status.off });
    const held = bridge.hold('state');
    render(<App store={new ShellStore()} />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    held.resolve(snapshot());
    await screen.findByText('Protection is off');
  });

  it('a first failure shows the error page; Try again replaces it without a reload', async () => {
    const bridge = new MockBridge({ protection_status: status.off }).fail('state', 'no agent here');
    render(<App store={new ShellStore()} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Couldn’t reach the agent: no agent here');
    bridge.answer('state', snapshot());
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await screen.findByText('Protection is off');
  });

  it('a later failure shows the reconnecting strip with the last figures', async () => {
    const { bridge, store } = await renderPage({ ...states.off, snapshot: snapshot(busyWeek()) });
    bridge.fail('state', 'gone');
    await act(() => store.feed.poll());
    expect(screen.getByText('Reconnecting to the agent…')).toBeTruthy();
    expect(screen.getByText('3 leaks caught')).toBeTruthy();
    bridge.answer('state', snapshot());
    await act(() => store.feed.poll());
    expect(screen.queryByText('Reconnecting to the agent…')).toBeNull();
  });

  it('without a protection status neither Welcome nor the toggle shows', async () => {
    await renderPage({ snapshot: snapshot(), status: status.off }, { protection_status: undefined });
    expect(screen.queryByText('Welcome to Kestrelon')).toBeNull();
    expect(screen.queryByRole('button', { name: /protection/ })).toBeNull();
    expect(screen.queryByText('Enforced')).toBeNull();
  });
});

describe('sidebar and routing', () => {
  it('lists the seven sections in order, marks the current one and moves focus to the title', async () => {
    await renderPage(states.off);
    const items = sidebar().getAllByRole('button');
    expect(items.map((b) => b.textContent)).toEqual(['Overview', 'Activity', 'AI Tools', 'This device', 'Settings', 'Help', 'About']);
    expect(items[0].getAttribute('aria-current')).toBe('page');
    expect(document.activeElement?.textContent).toBe('Protection is off');
    fireEvent.click(items[4]);
    expect(sidebar().getByText('Settings').getAttribute('aria-current')).toBe('page');
    expect(items[0].getAttribute('aria-current')).toBeNull();
    expect(document.activeElement?.textContent).toBe('Settings');
    expect(screen.getByText('Software updates')).toBeTruthy();
    expect(document.querySelector('.kt-screen')?.className).toBe('kt-screen is-narrow');
  });

  it('every section has its own screen class', async () => {
    const { store } = await renderPage(states.off);
    const classes: Record<string, string> = {};
    for (const s of SECTIONS) {
      act(() => store.navigate(s.name));
      classes[s.name] = document.querySelector('.kt-screen')!.className;
    }
    expect(classes).toEqual({
      default: 'kt-screen', activity: 'kt-screen is-panes', tools: 'kt-screen is-narrow', devices: 'kt-screen is-narrow',
      settings: 'kt-screen is-narrow', help: 'kt-screen is-narrow', about: 'kt-screen is-narrow',
    });
  });

  it('navigate events set the section; an unknown one shows the Overview narrow with nothing active', async () => {
    const { bridge, store } = await renderPage(states.off);
    act(() => store.openEvent(7));
    expect(sidebar().getByText('Activity').getAttribute('aria-current')).toBe('page');
    act(() => bridge.emit('navigate', { section: 'settings' }));
    expect(store.state.route).toEqual({ name: 'settings' });
    act(() => bridge.emit('navigate', { section: '' }));
    expect(store.state.route).toEqual({ name: 'settings' });
    act(() => bridge.emit('navigate', { section: 'nowhere' }));
    expect(screen.getByText('Protection is off')).toBeTruthy();
    expect(document.querySelector('.kt-screen')?.className).toBe('kt-screen is-narrow');
    expect(sidebar().getAllByRole('button').some((b) => b.getAttribute('aria-current'))).toBe(false);
  });

  it.each([
    [{ running: true, ca: false, stale: false, degraded: false }, 'Action needed'],
    [{ running: true, ca: true, stale: false, degraded: true }, 'Action needed'],
    [{ running: false, ca: false, stale: false, degraded: true }, 'Action needed'],
    [{ running: true, ca: false, stale: true, degraded: false }, 'Protected'],
    [{ running: true, ca: true, stale: false, degraded: false }, 'Protected'],
    [{ running: false, ca: true, stale: false, degraded: false }, 'Not protected'],
  ])('pill for %o reads %s', async (c, text) => {
    await renderPage({
      snapshot: snapshot({ coverage: { ca_trusted: c.ca, services: [] }, stale: c.stale, degraded: c.degraded }),
      status: { ...status.on, running: c.running },
    });
    expect(document.querySelector('.kt-sidebar-foot .kt-pill')?.textContent).toBe(text);
    expect(sidebar().getByText('v0.8.2')).toBeTruthy();
  });
});

describe('banners', () => {
  it('needs-trust shows everywhere but Overview and Help, and not while stale; Fix opens Help', async () => {
    const { store } = await renderPage(states.needsTrust);
    const banner = () => screen.queryByText('Action needed — approve HTTPS inspection.');
    expect(banner()).toBeNull();
    act(() => store.navigate('activity'));
    expect(banner()).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Fix' }));
    expect(store.state.route.name).toBe('help');
    expect(banner()).toBeNull();
    act(() => store.navigate('about'));
    expect(banner()).toBeTruthy();
    act(() => store.set({ snapshot: { ...store.state.snapshot!, stale: true } }));
    expect(banner()).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe('Your protection is out of date — updating now to stay secure.');
  });

  it('update offers: available, then staged; a failure re-enables the button and says why', async () => {
    const { bridge } = await renderPage(states.protected);
    bridge.fail('install_update', 'install_update is not available yet in this build');
    act(() => bridge.emit('update-available', { version: '0.9.1', notes: 'x' }));
    expect(screen.getByText('Update available (v0.9.1).')).toBeTruthy();
    const held = bridge.hold('install_update');
    fireEvent.click(screen.getByRole('button', { name: 'Restart to update' }));
    const busy = screen.getByRole('button', { name: 'Updating…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    held.reject('no space left');
    await screen.findByText('no space left');
    expect((screen.getByRole('button', { name: 'Restart to update' }) as HTMLButtonElement).disabled).toBe(false);
    expect(bridge.callsOf('install_update')).toHaveLength(1);

    act(() => bridge.emit('update-staged', { version: '0.9.1' }));
    expect(screen.getByText('Update ready (v0.9.1).')).toBeTruthy();
    expect(screen.queryByText('Update available (v0.9.1).')).toBeNull();
    bridge.fail('relaunch', 'could not restart the agent: No such file or directory');
    fireEvent.click(screen.getByRole('button', { name: 'Relaunch to apply' }));
    await screen.findByText('could not restart the agent: No such file or directory');
    expect((screen.getByRole('button', { name: 'Relaunch to apply' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('the action error goes with a click', async () => {
    const { store } = await renderPage(states.off);
    act(() => store.set({ actionError: 'it broke' }));
    fireEvent.click(screen.getByText('it broke'));
    expect(screen.queryByText('it broke')).toBeNull();
  });
});

describe('actions and toasts', () => {
  beforeEach(() => vi.useRealTimers());

  it('turning on: Connecting… while it runs, then the new status and a toast that goes after 1.9 s', async () => {
    const { bridge } = await renderPage(states.off);
    const held = bridge.hold('set_protection');
    fireEvent.click(screen.getByRole('button', { name: 'Turn on protection' }));
    const busy = screen.getByRole('button', { name: 'Connecting…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    bridge.answer('protection_status', status.on).answer('state', states.needsTrust.snapshot);
    vi.useFakeTimers();
    await act(async () => {
      held.resolve(null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(bridge.callsOf('set_protection')).toEqual([{ cmd: 'set_protection', args: { enabled: true } }]);
    expect(screen.getByRole('status', { hidden: true }).textContent).toBe('Protection on');
    expect(document.querySelector('.kt-toast')?.className).toBe('kt-toast show');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1899);
    });
    expect(document.querySelector('.kt-toast')?.className).toBe('kt-toast show');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(document.querySelector('.kt-toast')?.className).toBe('kt-toast');
    vi.useRealTimers();
  });

  it('a failed toggle shows its error and turns the button back', async () => {
    const { bridge } = await renderPage(states.protected);
    bridge.fail('set_protection', 'could not stop the sidecar');
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await screen.findByText('could not stop the sidecar');
    expect(screen.getByRole('button', { name: 'Turn off protection' })).toBeTruthy();
  });

  it('re-run setup: a failure still refreshes the status and shows the error', async () => {
    const { bridge, store } = await renderPage(states.degraded);
    bridge.fail('set_protection', 'the proxy would not start');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.getByRole('button', { name: 'Retrying…' })).toBeTruthy();
    await screen.findByText('the proxy would not start');
    expect(bridge.callsOf('protection_status').length).toBeGreaterThan(1);
    bridge.answer('set_protection', null);
    await act(() => store.rerunSetup());
    expect(screen.getByText('Setup re-run')).toBeTruthy();
    expect(screen.queryByText('the proxy would not start')).toBeNull();
  });

  it('connect: success turns protection on and toasts the account; a second click does nothing', async () => {
    const { bridge, store } = await renderPage(states.welcome);
    const held = bridge.hold('connect');
    fireEvent.click(screen.getByRole('button', { name: 'Connect this device' }));
    expect(store.state.awaitingBrowser).toBe(true);
    void store.connect();
    bridge.answer('set_protection', null).answer('protection_status', status.on);
    await act(async () => held.resolve({ linked: true, account_email: 'ana@example.com' }));
    await screen.findByText('Signed in as ana@example.com');
    expect(bridge.callsOf('connect')).toHaveLength(1);
    expect(store.state.awaitingBrowser).toBe(false);
    await screen.findByText('Finish setup');
  });

  it('connect without a linked account toasts Device connected; a failed turn-on says so', async () => {
    const { bridge, store } = await renderPage(states.welcome, { connect: { linked: false, account_email: '' } });
    bridge.fail('set_protection', 'no sidecar');
    await act(() => store.connect());
    expect(screen.getByRole('alert').textContent).toBe(
      'Device connected, but protection could not be turned on: no sidecar — your AI apps are not protected yet. Use Turn on protection to try again.',
    );
    bridge.answer('set_protection', null);
    await act(() => store.connect());
    expect(screen.getByText('Device connected')).toBeTruthy();
  });
});

describe('error boundary', () => {
  function Boom(): never {
    throw new Error('kaput');
  }

  it('catches a screen that throws; the sidebar keeps working and the button recovers', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const settings = SECTIONS.find((s) => s.name === 'settings')!;
    const original = settings.screen;
    let broken = true;
    settings.screen = (ctx) => (broken ? <Boom /> : original(ctx));
    try {
      const { store } = await renderPage(states.off);
      act(() => store.navigate('settings'));
      const fallback = screen.getByRole('alert');
      expect(within(fallback).getByText('This screen didn’t load')).toBeTruthy();
      expect(fallback.textContent).toContain('nothing about how this PC is set up has changed.');
      expect(errors.mock.calls.some((c) => c[0] === 'screen failed to render')).toBe(true);
      broken = false;
      fireEvent.click(screen.getByRole('button', { name: 'Go to Overview' }));
      expect(store.state.route.name).toBe('default');
      expect(screen.getByText('Protection is off')).toBeTruthy();
      act(() => store.navigate('settings'));
      expect(screen.getByText('Software updates')).toBeTruthy();
    } finally {
      settings.screen = original;
    }
  });

  it('on the Overview the button reads Try again and draws it afresh', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const overview = SECTIONS[0];
    const original = overview.screen;
    let broken = true;
    const Flaky = ({ ctx }: { ctx: Parameters<typeof original>[0] }) => (broken ? <Boom /> : original(ctx));
    overview.screen = (ctx) => <Flaky ctx={ctx} />;
    try {
      await renderPage(states.off);
      broken = false;
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
      expect(screen.getByText('Protection is off')).toBeTruthy();
    } finally {
      overview.screen = original;
    }
  });
});

describe('page safety', () => {
  it('no source writes markup from text', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs');
    const { join } = await import('node:path');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const f of readdirSync(dir)) {
        const p = join(dir, f);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.(ts|tsx)$/.test(f) && !p.endsWith('shell.test.tsx')) files.push(p);
      }
    };
    walk(join(__dirname, '..'));
    expect(files.length).toBeGreaterThan(20);
    const banned = /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write/;
    expect(files.filter((f) => banned.test(readFileSync(f, 'utf8')))).toEqual([]);
  });

  it('keeps deferred usable', () => {
    expect(deferred()).toHaveProperty('promise');
  });
});
