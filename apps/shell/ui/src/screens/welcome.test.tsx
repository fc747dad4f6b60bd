import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { states, status } from '../testing/fixtures';
import { renderPage } from '../testing/render';

afterEach(() => cleanup());

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('unmanaged', () => {
  it('shows the three rows and waits for the browser until connect answers', async () => {
    const { bridge, store } = await renderPage(states.welcome);
    expect(document.activeElement?.textContent).toBe('Welcome to Kestrelon');
    expect(screen.getByText('Scans prompts, pastes, and uploads')).toBeTruthy();
    expect(screen.getByText('On-device, redaction-first')).toBeTruthy();
    await screen.findByText('Prompts are checked with sensitive values masked');
    expect(document.querySelector('[data-disclosure]')?.getAttribute('data-disclosure')).toBe('masked');
    expect(screen.queryByRole('navigation')).toBeNull();

    const held = bridge.hold('connect');
    fireEvent.click(button('Connect this device'));
    expect(screen.getByText(/^Finish signing in in your browser — /)).toBeTruthy();
    expect(button('Opening sign-in…').disabled).toBe(true);
    // Banners come and go above it without drawing the screen again.
    const title = screen.getByText('Welcome to Kestrelon');
    act(() => store.set({ reconnecting: true }));
    act(() => store.set({ reconnecting: false }));
    expect(screen.getByText('Welcome to Kestrelon')).toBe(title);

    await act(async () => held.reject('the sign-in was not approved in time'));
    expect((await screen.findByRole('alert')).textContent).toBe('the sign-in was not approved in time');
    expect(button('Connect this device').disabled).toBe(false);
    fireEvent.click(screen.getByRole('alert'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a status with configured true brings the sections', async () => {
    const { bridge, store } = await renderPage(states.welcome);
    bridge.answer('protection_status', status.off);
    await act(() => store.feed.poll());
    expect(screen.getByText('Protection is off')).toBeTruthy();
  });

  it('a failed disclosure notice leaves the row waiting', async () => {
    const { bridge } = await renderPage(states.welcome, { disclosure_notice: undefined });
    bridge.fail('disclosure_notice', 'nope');
    await waitFor(() => expect(bridge.callsOf('disclosure_notice').length).toBeGreaterThan(0));
    expect(screen.getByText('Checking this PC’s settings…')).toBeTruthy();
  });
});

describe('managed', () => {
  it('connects by itself once, then offers Try connecting again, which stays', async () => {
    const { bridge } = await renderPage(states.managed, { connect: undefined });
    bridge.fail('connect', 'enrolment refused: token expired');
    await screen.findByText('enrolment refused: token expired');
    expect(bridge.callsOf('connect')).toHaveLength(1);
    expect(screen.getByText(/^Your organisation manages this PC\. /)).toBeTruthy();
    expect(screen.queryByText('Connect this device')).toBeNull();
    expect(screen.queryByText('Scans prompts, pastes, and uploads')).toBeNull();
    const held = bridge.hold('connect');
    fireEvent.click(button('Try connecting again'));
    expect(screen.getByText('Connecting this PC for your organisation…')).toBeTruthy();
    await act(async () => held.reject('still refused'));
    expect(await screen.findByRole('button', { name: 'Try connecting again' })).toBeTruthy();
    expect(bridge.callsOf('connect')).toHaveLength(2);
  });

  it('shows the spinner line without a click and connects once, even as banners change', async () => {
    const { bridge, store } = await renderPage(states.managed, { connect: undefined });
    const held = bridge.hold('connect');
    await waitFor(() => expect(bridge.callsOf('connect')).toHaveLength(1));
    expect(screen.getByText('Connecting this PC for your organisation…')).toBeTruthy();
    act(() => store.set({ actionError: 'x', reconnecting: true }));
    act(() => store.set({ actionError: null, reconnecting: false }));
    expect(bridge.callsOf('connect')).toHaveLength(1);
    expect(store.state.awaitingBrowser).toBe(false);
    held.reject('x');
  });

  it('turns managed later: the automatic connect starts then', async () => {
    const { bridge, store } = await renderPage(states.welcome);
    expect(bridge.callsOf('connect')).toHaveLength(0);
    bridge.hold('connect');
    act(() => store.set({ protection: status.managed }));
    await waitFor(() => expect(bridge.callsOf('connect')).toHaveLength(1));
  });
});
