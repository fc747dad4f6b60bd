import { act, cleanup, fireEvent, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { busyWeek, event, snapshot, states, status } from '../testing/fixtures';
import { renderPage } from '../testing/render';
import { trendDayLabels } from '../display';
import { sparkBar } from './overview';

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

const band = () => document.querySelector('.kt-status-band') as HTMLElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('status band', () => {
  it('off: title, status line and a large primary toggle', async () => {
    await renderPage(states.off);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Protection is off');
    expect(band().textContent).toContain('Your AI apps are unprotected — nothing is being scanned');
    expect(button('Turn on protection').className).toBe('kt-btn is-primary is-lg');
    expect(band().querySelector('.kt-hero-icon')?.className).toBe('kt-hero-icon is-warning');
  });

  it('needs trust: Finish setup, Approve, a small ghost toggle, no usage note', async () => {
    const { store } = await renderPage(states.needsTrust);
    expect(band().textContent).toContain('Finish setup');
    expect(band().textContent).toContain('Encrypted traffic isn’t being checked yet');
    expect(button('Turn off protection').className).toBe('kt-btn is-ghost is-sm');
    expect(screen.queryByText(/scan usage/)).toBeNull();
    fireEvent.click(button('Approve HTTPS inspection'));
    expect(store.state.route.name).toBe('help');
  });

  it('protected: the trust line counts covered services', async () => {
    await renderPage({
      snapshot: snapshot({
        protected: true,
        coverage: { ca_trusted: true, services: [{ service: 'GNOME', covered: true }, { service: 'KDE', covered: true }, { service: 'x', covered: false }] },
      }),
      status: status.on,
    });
    expect(band().textContent).toContain('You’re protected');
    expect(band().textContent).toContain('HTTPS inspection trusted · 2 network services covered');
    expect(button('Turn off protection').className).toBe('kt-btn is-secondary is-lg');
    expect(band().querySelector('.kt-hero-icon')?.className).toBe('kt-hero-icon');
  });

  it.each([
    ['the inspection proxy is not running', 'The inspection proxy is not running'],
    [null, 'Interception is not active on this PC'],
  ])('degraded with reason %s', async (reason, sub) => {
    await renderPage({ ...states.degraded, snapshot: { ...states.degraded.snapshot, degradation_reason: reason } });
    expect(band().textContent).toContain('Protection isn’t working');
    expect(band().querySelector('.kt-status-sub')?.textContent).toBe(sub);
    expect(button('Retry')).toBeTruthy();
  });

  it('stale: turning off is disabled while running, turning on works while off', async () => {
    const { store } = await renderPage(states.stale);
    expect(button('Turn off protection').disabled).toBe(true);
    act(() => store.set({ protection: status.off }));
    expect(button('Turn on protection').disabled).toBe(false);
  });

  it('enforced: the pill stands in for the toggle, the footer says who manages it', async () => {
    await renderPage({ snapshot: snapshot({ enforced: true, ...busyWeek() }), status: status.off });
    expect(band().querySelector('.kt-pill')?.textContent).toBe('Enforced');
    expect(screen.queryByRole('button', { name: /protection/ })).toBeNull();
    expect(screen.getByText('Managed by your organization')).toBeTruthy();
    expect(screen.queryByText('These figures are from before protection was turned off.')).toBeNull();
  });
});

describe('notes', () => {
  it('usage with grouped numbers and its age', async () => {
    await renderPage({ ...states.protected, snapshot: { ...states.protected.snapshot, usage: { scans_used: 1234, seat_allowance: 5000, as_of: null } } });
    const note = screen.getByText(/You: 1,234 of 5,000 scans/).closest('.kt-hint')!;
    expect(note.textContent).toBe('You: 1,234 of 5,000 scans this month. The engine sent no timestamp, so this figure\'s age is unknown.');
  });

  it('narrowed protection', async () => {
    await renderPage({ ...states.protected, snapshot: { ...states.protected.snapshot, redact_only: true } });
    expect(screen.getByText('Protection is narrowed.')).toBeTruthy();
    expect(screen.getByText('masked before they leave')).toBeTruthy();
  });

  it('the tray note: dismissed it stays away, also when the storage refuses the write', async () => {
    await renderPage(states.off);
    expect(screen.getByText('Kestrelon keeps running when you close this window.').closest('.kt-hint')!.textContent).toBe(
      'Kestrelon keeps running when you close this window. Reopen it from the Kestrelon icon in your panel, or start Kestrelon again.',
    );
    fireEvent.click(button('Dismiss'));
    expect(screen.queryByText('Kestrelon keeps running when you close this window.')).toBeNull();
    expect(localStorage.getItem('kt.hint.tray')).toBe('1');
    cleanup();
    await renderPage(states.off);
    expect(screen.queryByText('Kestrelon keeps running when you close this window.')).toBeNull();

    cleanup();
    localStorage.clear();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    await renderPage(states.off);
    fireEvent.click(button('Dismiss'));
    expect(screen.queryByText('Kestrelon keeps running when you close this window.')).toBeNull();
  });
});

describe('week card', () => {
  it('10 today with 1 blocked, 5 two days ago', async () => {
    await renderPage({ ...states.off, snapshot: snapshot(busyWeek()) });
    expect(screen.getByText('3 leaks caught')).toBeTruthy();
    expect(screen.getByText('2 were redacted before sending.')).toBeTruthy();
    expect(screen.getByText('These figures are from before protection was turned off.')).toBeTruthy();
    const legend = document.querySelector('.kt-legend')!.textContent;
    expect(legend).toBe('Blocked 1Sent 14');
    const bars = [...document.querySelectorAll<HTMLElement>('.kt-spark-bar')];
    const days = trendDayLabels(7);
    expect(bars.map((b) => b.style.height)).toEqual(['3px', '3px', '3px', '3px', '27px', '3px', '54px']);
    expect(bars[6].querySelector<HTMLElement>('.kt-spark-blocked')!.style.height).toBe('5px');
    expect(bars[6].getAttribute('aria-label')).toBe(`${days[6]}: 10 events, 1 blocked`);
    expect(bars[0].className).toBe('kt-spark-bar is-empty');
    expect(bars[0].getAttribute('aria-label')).toBe(`${days[0]}: nothing sent`);
    expect(bars[0].getAttribute('title')).toBe(`${days[0]}: 0 events, 0 blocked`);
    expect(document.querySelectorAll('.kt-spark-blocked')).toHaveLength(1);
  });

  it.each([
    [{ total: 10, blocked: 1 }, 10, { height: 54, blocked: 5 }],
    [{ total: 1, blocked: 0 }, 100, { height: 4, blocked: null }],
    [{ total: 100, blocked: 1 }, 100, { height: 54, blocked: 2 }],
    [{ total: 3, blocked: 3 }, 100, { height: 4, blocked: 4 }],
    [{ total: 0, blocked: 0 }, 1, { height: 3, blocked: null }],
  ])('bar of %o against %i', (p, top, bar) => expect(sparkBar(p, top)).toEqual(bar));

  it('nothing caught, one leak', async () => {
    const { store } = await renderPage(states.off);
    expect(screen.getByText('Nothing caught')).toBeTruthy();
    act(() => store.set({ snapshot: snapshot({ week: { blocked: 1, redacted: 0, total: 1 } }) }));
    expect(screen.getByText('1 leak caught')).toBeTruthy();
  });
});

describe('recent and destinations', () => {
  it('at most 8 events and 6 destinations; a row opens its event', async () => {
    const recent = Array.from({ length: 12 }, (_, i) => event({ id: i + 1, preview: `p${i}` }));
    const destinations = Array.from({ length: 9 }, (_, i) => ({
      app: i === 0 ? '' : 'ChatGPT', host: `h${i}.example`, events: 9 - i, blocked: i === 1 ? 2 : 0, redacted: i === 2 ? 3 : 0,
    }));
    const { store } = await renderPage({ ...states.protected, snapshot: snapshot({ ...states.protected.snapshot, recent, destinations }) });
    expect(document.querySelectorAll('.kt-act-row')).toHaveLength(8);
    expect(document.querySelectorAll('.kt-dest')).toHaveLength(6);
    expect(document.querySelector('.kt-dest .kt-dest-name')!.textContent).toBe('h0.example');
    expect(screen.getByText('2 blocked').className).toBe('kt-pill is-danger');
    expect(screen.getByText('3 redacted').className).toBe('kt-pill is-warning');
    fireEvent.click(screen.getAllByText('Sent to ChatGPT')[2]);
    expect(store.state.route).toEqual({ name: 'detail', id: 3 });
  });

  it('All activity opens Activity, also from the keyboard', async () => {
    const { store } = await renderPage(states.off);
    fireEvent.keyDown(button('All activity'), { key: 'Enter' });
    expect(store.state.route).toEqual({ name: 'activity' });
  });

  it('empty lists say why', async () => {
    const { store } = await renderPage(states.off);
    expect(screen.getByText('Turn on protection to start scanning AI traffic.')).toBeTruthy();
    expect(screen.getByText('No AI traffic seen from this device yet.')).toBeTruthy();
    act(() => store.set({ protection: status.on }));
    expect(screen.getByText('Nothing recorded yet. Use any AI app as usual — events show up here.')).toBeTruthy();
  });

  it('outside text stays text: a preview with markup and masked runs', async () => {
    const recent = [event({ preview: '<img src=x onerror=alert(1)> key=•••• end' })];
    await renderPage({ ...states.protected, snapshot: snapshot({ ...states.protected.snapshot, recent }) });
    const sub = document.querySelector('.kt-act-sub')!;
    expect(sub.querySelector('img')).toBeNull();
    expect(sub.textContent).toBe('<img src=x onerror=alert(1)> key=•••• end');
    expect(sub.querySelector('mark')!.textContent).toBe('•••• ');
  });

  it('badges: letter colours and the fallback', async () => {
    const recent = [event({ id: 1, app: 'ChatGPT' }), event({ id: 2, app: 'Cohere' }), event({ id: 3, app: 'Mystery' })];
    await renderPage({ ...states.protected, snapshot: snapshot({ ...states.protected.snapshot, recent }) });
    const badges = [...document.querySelectorAll<HTMLElement>('.kt-act-row .kt-ai')];
    expect(badges.map((b) => [b.textContent, b.style.color, b.style.width])).toEqual([
      ['G', 'rgb(0, 0, 0)', '22px'],
      ['C', 'rgb(255, 255, 255)', '22px'],
      ['?', 'rgb(255, 255, 255)', '22px'],
    ]);
  });
});
