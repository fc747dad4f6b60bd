import { act, cleanup, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { snapshot, status } from '../testing/fixtures';
import { MockBridge } from '../testing/mock-bridge';
import { followSection, sectionInAddress } from './address';
import { App } from './app';
import { ShellStore } from './store';

afterEach(() => {
  cleanup();
  history.replaceState(null, '', '/');
});

describe('the section in the page address', () => {
  it.each([
    ['?section=activity', 'activity'],
    ['?section=settings', 'settings'],
    ['?section=default', 'default'],
    ['?other=1&section=about', 'about'],
    ['', 'default'],
    ['?section=', 'default'],
    ['?section=nowhere', 'default'],
    ['?section=detail', 'default'],
    ['?section=Activity', 'default'],
    ['?section=constructor', 'default'],
  ])('%s opens %s', (search, section) => {
    expect(sectionInAddress(search)).toBe(section);
  });

  it('the page starts on the section its address names, before any event or answer', async () => {
    const bridge = new MockBridge({ protection_status: status.off });
    const held = bridge.hold('state');
    history.replaceState(null, '', '/?section=activity');
    const store = new ShellStore(sectionInAddress(location.search));
    followSection(store);
    render(<App store={store} />);
    held.resolve(snapshot());
    const nav = within(await screen.findByRole('navigation', { name: 'Sections' }));
    expect(nav.getByText('Activity').getAttribute('aria-current')).toBe('page');
    expect(location.search).toBe('?section=activity');
  });

  it('follows every change of section, writes each once and keeps the rest of the address', () => {
    history.replaceState(null, '', '/?section=nowhere&theme=x');
    const store = new ShellStore(sectionInAddress(location.search));
    const replace = vi.spyOn(history, 'replaceState');
    const stop = followSection(store);
    // An unknown section in the address is replaced by the one shown.
    expect(new URLSearchParams(location.search).get('section')).toBe('default');
    expect(new URLSearchParams(location.search).get('theme')).toBe('x');
    store.navigate('settings');
    expect(new URLSearchParams(location.search).get('section')).toBe('settings');
    store.openEvent(3);
    expect(new URLSearchParams(location.search).get('section')).toBe('activity');
    store.navigate('activity');
    store.showToast('unrelated');
    expect(replace).toHaveBeenCalledTimes(3);
    stop();
    store.navigate('help');
    expect(new URLSearchParams(location.search).get('section')).toBe('activity');
    replace.mockRestore();
  });

  it('an address the page may not write leaves the page working', () => {
    const store = new ShellStore();
    const win = {
      location: { search: '' },
      history: { state: null, replaceState: vi.fn(() => { throw new DOMException('refused', 'SecurityError'); }) },
    };
    followSection(store, win);
    store.navigate('help');
    expect(store.state.route).toEqual({ name: 'help' });
    expect(win.history.replaceState).toHaveBeenCalledTimes(2);
  });

  it('the tray still moves the page at runtime', () => {
    const bridge = new MockBridge({ protection_status: status.off, state: snapshot() });
    const store = new ShellStore('activity');
    followSection(store);
    const stop = store.start();
    act(() => bridge.emit('navigate', { section: 'settings' }));
    expect(store.section()).toBe('settings');
    expect(location.search).toBe('?section=settings');
    stop();
  });
});
