import { cleanup, act, fireEvent, screen, waitFor, within } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { event, snapshot, states } from '../testing/fixtures';
import { renderPage } from '../testing/render';
import { revealSelected } from './activity';
import type { EventRecord } from '../types';

afterEach(() => cleanup());

async function openActivity(recent: EventRecord[]) {
  const page = await renderPage({ ...states.off, snapshot: snapshot({ recent }) });
  act(() => page.store.navigate('activity'));
  await screen.findByRole('listbox', { name: 'Activity' });
  return page;
}

// Gives the page a new snapshot through the next poll.
async function poll(page: Awaited<ReturnType<typeof openActivity>>, recent: EventRecord[]) {
  page.bridge.answer('state', snapshot({ recent }));
  await act(async () => {
    page.store.refreshNow();
  });
  await waitFor(() => expect(page.store.state.snapshot?.recent).toHaveLength(recent.length));
}

const pillTexts = () => screen.getAllByRole('button', { pressed: undefined }).filter((b) => b.hasAttribute('aria-pressed')).map((b) => b.textContent);
const pressed = () => screen.getAllByRole('button').filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent);
const rows = () => within(screen.getByRole('listbox')).queryAllByRole('option');
const detail = () => document.querySelector('.kt-pane-detail') as HTMLElement;

const four = () => [
  event({ id: 4, app: 'ChatGPT', decision: 'redact', findings: ['api key'], preview: 'key=•••• ••••.x [REDACTED token]' }),
  event({ id: 3, app: 'Claude', host: 'claude.ai', decision: 'allow', preview: 'hello' }),
  event({ id: 2, app: '', host: 'a.example', decision: 'allow', preview: 'plain' }),
  event({ id: 1, app: 'ChatGPT', decision: 'allow', preview: 'x' }),
];

describe('Activity list', () => {
  it('counts the pills over every row and filters by them', async () => {
    await openActivity(four());
    expect(screen.getByText('This device · 4 events')).toBeTruthy();
    expect(pillTexts()).toEqual(['All · 4', 'Allowed · 3', 'Redacted · 1', 'Blocked · 0']);
    expect(pressed()).toEqual(['All · 4']);
    fireEvent.click(screen.getByRole('button', { name: 'Blocked · 0' }));
    expect(screen.getByText('No events match this filter.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Redacted · 1' }));
    expect(rows()).toHaveLength(1);
  });

  it('says nothing is recorded when there are no events', async () => {
    await openActivity([]);
    expect(screen.getByText('This device · 0 events')).toBeTruthy();
    expect(screen.getByText('Nothing recorded yet. Use any AI app as usual — events show up here.')).toBeTruthy();
  });

  it.each([
    ['chatgpt', [4, 1]],
    ['  CLAUDE ', [3]],
    ['unknown', [2]],
    ['api key', [4]],
    ['nothing like it', []],
  ])('searching %j keeps events %j', async (text, ids) => {
    await openActivity(four());
    fireEvent.input(screen.getByPlaceholderText('Search activity'), { target: { value: text } });
    expect(rows().map((r) => r.textContent)).toHaveLength(ids.length);
    expect(pillTexts()[0]).toBe('All · 4'); // counts ignore the search
  });

  it('opens neighbours with the arrow keys and keeps the first row at the top', async () => {
    const page = await openActivity(four());
    const list = screen.getByRole('listbox');
    const down = fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(down).toBe(false); // default scrolling suppressed
    await waitFor(() => expect(page.store.state.route).toEqual({ name: 'detail', id: 4 }));
    expect(rows()[0].getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(page.store.state.route).toEqual({ name: 'detail', id: 4 });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    await waitFor(() => expect(page.store.state.route).toEqual({ name: 'detail', id: 3 }));
  });

  it('scrolls the selected row clear of the sticky day header and footer, and the first row to the top', () => {
    // A pane 0–400 px with a 27 px day header stuck at its top and a footer from 360 px.
    const pane = document.createElement('div');
    pane.className = 'kt-pane';
    const list = document.createElement('div');
    const day = document.createElement('div');
    day.className = 'kt-daygroup';
    const row = document.createElement('div');
    row.setAttribute('aria-selected', 'true');
    const footer = document.createElement('div');
    footer.className = 'kt-footer';
    list.append(day, row);
    pane.append(list, footer);
    document.body.append(pane);
    const rect = (top: number, bottom: number) => () => ({ top, bottom }) as DOMRect;
    pane.getBoundingClientRect = rect(0, 400);
    footer.getBoundingClientRect = rect(360, 400);
    Object.defineProperty(day, 'offsetHeight', { value: 27 });
    for (const [top, before, after] of [
      [340, 100, 124], // under the footer: up by 24
      [10, 100, 83], // under the day header: down by 17
      [200, 100, 100], // in view: left alone
    ]) {
      pane.scrollTop = before;
      row.getBoundingClientRect = rect(top, top + 44);
      revealSelected(list, false);
      expect(pane.scrollTop, `row at ${top}`).toBe(after);
    }
    pane.scrollTop = 300;
    revealSelected(list, true);
    expect(pane.scrollTop).toBe(0);
    pane.remove();
  });

  it('puts day headers where the day changes between shown rows', async () => {
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const t = midnight.getTime() / 1000;
    await openActivity([
      event({ id: 3, ts: t + 60, decision: 'allow' }),
      event({ id: 2, ts: t - 60, decision: 'block', findings: ['email'] }),
      event({ id: 1, ts: t - 120, decision: 'allow' }),
    ]);
    const headers = () => [...document.querySelectorAll('.kt-daygroup')].map((h) => h.textContent);
    expect(headers()).toEqual(['Today', 'Yesterday']);
    fireEvent.click(screen.getByRole('button', { name: 'Allowed · 2' }));
    expect(headers()).toEqual(['Today', 'Yesterday']);
    fireEvent.click(screen.getByRole('button', { name: 'Blocked · 1' }));
    expect(headers()).toEqual(['Yesterday']);
  });

  it('keeps the rows it has when a poll adds one event, and keeps filter and search', async () => {
    const page = await openActivity(four());
    fireEvent.click(screen.getByRole('button', { name: 'Allowed · 3' }));
    const first = rows()[0];
    await poll(page, [event({ id: 5, decision: 'allow', preview: 'new' }), ...four()]);
    expect(rows()).toHaveLength(4);
    expect(rows()[1]).toBe(first);
    expect(pressed()).toEqual(['Allowed · 4']);
  });

  it('shows the Held pill while held events exist and keeps it pressed after they drop out', async () => {
    const page = await openActivity([event({ id: 9, decision: 'hold' }), ...four()]);
    fireEvent.click(screen.getByRole('button', { name: 'Held · 1' }));
    expect(rows()).toHaveLength(1);
    await poll(page, four());
    expect(pressed()).toEqual(['Held · 0']);
    expect(screen.getByText('No events match this filter.')).toBeTruthy();
  });

  it('shows outside text literally', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const page = await openActivity([event({ id: 7, app: '', host: evil, preview: evil })]);
    expect(rows()[0].textContent).toContain(evil);
    act(() => page.store.openEvent(7));
    await waitFor(() => expect(detail().textContent).toContain(evil));
    expect(document.querySelector('img')).toBeNull();
  });
});

// Every text node holding `text` runs in its own direction: an element between it and
// `root` carries dir="auto" or is a bdi element.
// Text inside `skip` is left out.
function directionMarked(root: Element, text: string, skip?: string): boolean[] {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const marks: boolean[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent?.includes(text)) continue;
    if (skip && n.parentElement?.closest(skip)) continue;
    let marked = false;
    for (let el = n.parentElement; el && el !== root && !marked; el = el.parentElement) {
      marked = el.getAttribute('dir') === 'auto' || el.tagName === 'BDI';
    }
    marks.push(marked);
  }
  return marks;
}

describe('direction of outside text', () => {
  const arabic = { app: 'مساعد', host: 'مثال.السعودية', preview: 'مرحبا بالعالم', threat: 'مفتاح سري', finding: 'بريد' };

  it('marks every outside text in the list and the detail, and none of the page around it', async () => {
    const page = await openActivity([
      event({ id: 21, decision: 'allow', app: '', host: arabic.host, preview: arabic.preview }),
      event({ id: 22, decision: 'block', app: arabic.app, threat: arabic.threat, findings: [arabic.finding], preview: arabic.preview }),
    ]);
    const list = screen.getByRole('listbox');
    for (const text of [arabic.host, arabic.preview, arabic.app, arabic.finding]) {
      const marks = directionMarked(list, text);
      expect(marks.length, text).toBeGreaterThan(0);
      expect(marks.every(Boolean), text).toBe(true);
    }
    act(() => page.store.openEvent(22));
    await waitFor(() => expect(detail().querySelector('.kt-detail')).toBeTruthy());
    // The advice is the page's own sentence with the name inside it; everything else
    // that shows outside text is marked.
    for (const text of [arabic.app, arabic.threat, arabic.finding, arabic.preview]) {
      const marks = directionMarked(detail(), text, '.kt-advice');
      expect(marks.length, text).toBeGreaterThan(0);
      expect(marks.every(Boolean), text).toBe(true);
    }
    act(() => page.store.openEvent(21));
    await waitFor(() => expect(detail().querySelector('.kt-tool-line')).toBeTruthy());
    expect(directionMarked(detail(), arabic.host)).toEqual([true, true]);
    // The layout itself is not turned: nothing above the texts carries a direction.
    expect(document.querySelector('.kt-app')?.closest('[dir]')).toBeNull();
    expect(document.querySelector('.kt-panes [dir="rtl"]')).toBeNull();
  });
});

describe('Event detail', () => {
  async function openDetail(e: EventRecord) {
    const page = await openActivity([e]);
    act(() => page.store.openEvent(e.id));
    await waitFor(() => expect(detail().querySelector('.kt-detail')).toBeTruthy());
    return page;
  }

  it('asks for a selection while none is made', async () => {
    await openActivity(four());
    expect(detail().textContent).toBe('Select an event to see what was caught and where it was going.');
  });

  it('draws a redaction with its masked runs, findings and reference', async () => {
    await openDetail(four()[0]);
    const d = within(detail());
    expect(d.getByText('Event detail')).toBeTruthy();
    expect(d.getByText('Sensitive values masked before sending')).toBeTruthy();
    expect(d.getByText('Redacted', { selector: '.kt-pill' })).toBeTruthy();
    const marks = [...detail().querySelectorAll('.kt-code mark')];
    expect(marks.map((m) => [m.textContent, m.className])).toEqual([
      ['•••• ••••.', 'is-warning'],
      ['[REDACTED token]', 'is-warning'],
    ]);
    const ref = d.getByText('KT-4');
    expect(ref.getAttribute('title')).toBe('Kestrelon reference — quote this to support');
    expect(ref.getAttribute('aria-label')).toBe('Kestrelon reference KT-4 — quote this to support');
    expect(d.getByText('What was caught')).toBeTruthy();
    expect(d.getByText('Masked on your PC')).toBeTruthy();
    expect(d.getByText('Sensitive values were masked on this PC before the prompt was sent.')).toBeTruthy();
  });

  it('titles an event without a threat by its findings and names them in the advice', async () => {
    await openDetail(event({ id: 12, decision: 'block', threat: '', findings: ['api key', 'email'], preview: '' }));
    const d = within(detail());
    expect(detail().querySelector('h1.kt-hero-title')?.textContent).toBe('Api key + email');
    expect(d.getByText('Remove or rotate api key + email from your message, then send again.')).toBeTruthy();
    expect(d.getByText('Blocked', { selector: '.kt-pill' })).toBeTruthy();
  });

  it('draws a block in the danger tone with advice naming what was caught', async () => {
    await openDetail(event({ id: 5, decision: 'block', threat: 'AWS key', findings: [], preview: 'k=••••' }));
    const d = within(detail());
    expect(d.getByText('AWS key', { selector: 'h1' })).toBeTruthy();
    expect(d.getByText('Stopped before it left your PC')).toBeTruthy();
    expect(d.getByText('Remove or rotate AWS key from your message, then send again.')).toBeTruthy();
    expect(detail().querySelector('.kt-code mark')?.className).toBe('');
    expect(d.getByText('What was caught (masked on your PC)')).toBeTruthy();
  });

  it('explains content kept on the device', async () => {
    await openDetail(event({ id: 6, decision: 'allow', unscanned: ['withheld_by_disclosure'] }));
    const d = within(detail());
    expect(d.getByText('Decided on what could be read — 1 item could not be')).toBeTruthy();
    expect(d.getByText('Kept on this device, not checked').getAttribute('title')).toBe('withheld_by_disclosure');
    expect(d.getByText(/^Your organization keeps prompt content on this device/)).toBeTruthy();
    expect(d.getByText('Matched your data policy')).toBeTruthy();
  });

  it('titles a request the policy kept from scanning "Not scanned"', async () => {
    await openDetail(event({ id: 8, decision: 'allow', unscanned: ['policy_denied'] }));
    const d = within(detail());
    expect(d.getByText('Not scanned', { selector: 'h1' })).toBeTruthy();
    expect(d.getByText('The prompt was sent without being scanned')).toBeTruthy();
    expect(d.getByText("Your organization's policy")).toBeTruthy();
  });

  it('shows no reference for an event without an id', async () => {
    await openDetail(event({ id: 0 }));
    expect(detail().querySelector('.kt-ref')).toBeNull();
  });

  it('explains a held prompt', async () => {
    await openDetail(event({ id: 11, decision: 'hold', host: 'claude.ai', app: 'Claude', tier: 'api' }));
    const d = within(detail());
    expect(d.getByText('Kestrelon Engine could not be reached')).toBeTruthy();
    expect(d.getByText('This prompt was held and not sent')).toBeTruthy();
    expect(detail().querySelector('.kt-tool-line-sub')?.textContent).toBe('claude.ai · API');
    expect(detail().querySelector('.kt-ref')).toBeNull();
    expect(d.getByText(/^Your organization holds prompts while the Kestrelon Engine cannot be reached/)).toBeTruthy();
  });

  it('falls back to the empty pane when the selected event leaves the newest', async () => {
    const page = await openDetail(four()[1]);
    await poll(page, [four()[0]]);
    expect(page.store.state.route).toEqual({ name: 'detail', id: 3 });
    expect(detail().textContent).toBe('Select an event to see what was caught and where it was going.');
  });
});
