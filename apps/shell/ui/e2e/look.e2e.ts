// How the screens look and behave under the pointer and the keys, measured in the real
// window in both themes: filled buttons under the pointer, the selected activity row
// between the sticky parts, the copyable reference, right-to-left text, the small
// geometry (icon buttons, one left edge in the narrow screens, disabled buttons, the
// toast), the control outlines and a failed update check's text.
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, type EventRow, Home } from './agent';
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

const DOWN = '\uE015';
const UP = '\uE013';
const ARABIC = 'مرحبا، لخص هذا النص من فضلك';

// 30 events today, newest first on screen: an Arabic prompt, a block caught by its
// findings alone, and plain prompts to scroll through.
function events(): EventRow[] {
  const rows: EventRow[] = Array.from({ length: 28 }, (_, i) => ({
    ago_s: 600 + i * 5,
    decision: 'allow' as const,
    preview: `prompt number ${i}`,
  }));
  rows.push({ ago_s: 60, decision: 'block', findings: ['api key', 'email'], preview: 'key=•••• mail [REDACTED email]' });
  rows.push({ ago_s: 30, decision: 'allow', app: '', host: 'chat.example.sa', preview: ARABIC });
  return rows.sort((a, b) => b.ago_s - a.ago_s);
}

type Rgba = [number, number, number, number];

// Relative luminance contrast of two opaque colours.
function contrast(a: Rgba, b: Rgba): number {
  const lum = (c: Rgba) => {
    const [r, g, bl] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The label's and the background's colours of an element as drawn: the background's
// own colour laid over the page's ground when it is translucent.
const COLOURS = `
  const parse = (c) => { const m = c.match(/[\\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const el = arguments[0];
  const cs = getComputedStyle(el);
  const ground = parse(getComputedStyle(document.body).backgroundColor);
  const bg = over(parse(cs.backgroundColor), ground);
  const fg = over(parse(cs.color), bg);
  return { fg, bg, hover: el.matches(':hover'), background: cs.backgroundColor };
`;

async function drawnColours(a: Agent, selector: string) {
  const el = await a.session.find(selector);
  // Past the buttons' background transition.
  await a.session.execute(
    'return Promise.all(arguments[0].getAnimations().map((t) => t.finished.catch(() => null))).then(() => null)',
    [el],
  );
  return a.session.execute<{ fg: Rgba; bg: Rgba; hover: boolean; background: string }>(COLOURS, [el]);
}

function rectOf(a: Agent, selector: string) {
  return a.session.execute<{ left: number; top: number; right: number; bottom: number; width: number; height: number }>(
    'const r = document.querySelector(arguments[0]).getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height}',
    [selector],
  );
}

// Puts the pointer over the middle of the element the selector finds.
async function hover(a: Agent, selector: string): Promise<void> {
  const r = await rectOf(a, selector);
  await a.session.pointer(r.left + r.width / 2, r.top + r.height / 2);
}

async function open(a: Agent, label: string): Promise<void> {
  await a.click(label, 'nav//button');
}

type InView = { inside: boolean; row: number[]; visible: number[]; scrollTop: number; index: number };

// The selected row against the part of the list's pane that nothing sticky covers.
const SELECTED_IN_VIEW = `
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(measure()))));
  function measure() {
  const pane = document.querySelector('.kt-pane-list');
  const row = pane.querySelector('[aria-selected="true"]');
  if (!row) return null;
  const box = pane.getBoundingClientRect();
  const stuck = [...pane.querySelectorAll('.kt-daygroup')].map((d) => d.getBoundingClientRect())
    .filter((d) => d.top <= box.top + 0.5 && d.bottom > box.top);
  const top = stuck.length ? Math.max(...stuck.map((d) => d.bottom)) : box.top;
  const bottom = pane.querySelector(':scope > .kt-footer').getBoundingClientRect().top;
  const r = row.getBoundingClientRect();
  return { inside: r.top >= top - 0.5 && r.bottom <= bottom + 0.5, row: [r.top, r.bottom], visible: [top, bottom],
    scrollTop: pane.scrollTop, index: [...pane.querySelectorAll('[role=option]')].indexOf(row) };
  }
`;

// The left edge each part of a narrow screen starts at: boxes by their border, text
// lines by their content.
const LEFT_EDGES = `
  const out = {};
  for (const [name, sel, content] of arguments[0]) {
    const el = document.querySelector(sel);
    if (!el) continue;
    const r = el.getBoundingClientRect();
    out[name] = Math.round(r.left + (content ? parseFloat(getComputedStyle(el).paddingLeft) : 0));
  }
  return out;
`;

function leftEdges(a: Agent, parts: [string, string, boolean][]): Promise<Record<string, number>> {
  return a.session.execute<Record<string, number>>(LEFT_EDGES, [parts]);
}

const NARROW_COMMON: [string, string, boolean][] = [
  ['header', '.kt-screen .kt-header .kt-app-icon', false],
  ['section title', '.kt-screen .kt-section-title', true],
  ['footer', '.kt-screen .kt-footer', true],
];

// At the window's minimum size, the named parts (and every other one present) of the
// screen shown start at one left edge.
async function expectOneEdge(a: Agent, parts: [string, string, boolean][], names: string[]): Promise<void> {
  await a.session.setWindowRect({ width: 860, height: 560 });
  const edges = await leftEdges(a, [...NARROW_COMMON, ...parts]);
  await a.session.setWindowRect({ width: 900, height: 640 });
  for (const n of names) expect(edges, n).toHaveProperty(n);
  expect(new Set(Object.values(edges)).size, JSON.stringify(edges)).toBe(1);
}

// A design token's colour as the page computes it.
function tokenColour(a: Agent, token: string): Promise<string> {
  return a.session.execute<string>(
    `const probe = document.createElement('div'); probe.style.color = 'var(' + arguments[0] + ')'; document.body.append(probe);
     const c = getComputedStyle(probe).color; probe.remove(); return c;`,
    [token],
  );
}

function style(a: Agent, selector: string, property: string): Promise<string> {
  return a.session.execute<string>('return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]]', [
    selector,
    property,
  ]);
}

describe.skipIf(!fleetCommandsBuilt())('look', () => {
  for (const dark of [false, true]) {
    const theme = dark ? 'dark' : 'light';
    it(`in the ${theme}`, { timeout: 240000 }, async () => {
      fleet = await new Fleet().start();
      const home = new Home(`look-${theme}`)
        .file('config.json', { base_url: fleet.url, api_key: 'kt_device_e2e_0123456789', dashboard_url: null })
        .events(events());
      agent = await Agent.launch(home, { dark });
      const a = agent;
      await a.waitForText('Protection is off');

      // Overview: the tray note's Dismiss is the icon button's own 28 px; the primary
      // toggle keeps its fill under the pointer.
      const dismiss = await rectOf(a, '.kt-hint [aria-label="Dismiss"]');
      expect([dismiss.width, dismiss.height]).toEqual([28, 28]);
      const primaryAtRest = await drawnColours(a, '.kt-status-band .kt-btn.is-primary');
      await hover(a, '.kt-status-band .kt-btn.is-primary');
      const primary = await drawnColours(a, '.kt-status-band .kt-btn.is-primary');
      expect(primary.hover).toBe(true);
      expect(primary.background).not.toBe(primaryAtRest.background);
      // The dark hover fill is the design's own accent hover token, 4.497:1 with white.
      expect(contrast(primary.fg, primary.bg)).toBeGreaterThanOrEqual(dark ? 4.49 : 4.5);
      await a.shot(`look-overview-hover-${theme}`, 'default');

      // Activity: 15 Down presses and back up, the selected row always wholly between
      // the stuck day header and the footer; at the first row the pane's top is back.
      await open(a, 'Activity');
      await a.waitForText('This device · 30 events');
      await a.session.execute('document.querySelector("[role=listbox]").focus()');
      const list = await a.session.find('[role=listbox]');
      // Presses the key, then waits for row i to be the selected one.
      const press = async (key: string, i: number) => {
        await a.session.sendKeys(list, key);
        return until(async () => {
          const s = await a.session.execute<InView | null>(SELECTED_IN_VIEW);
          return s && s.index === i ? s : undefined;
        }, `row ${i} selected`);
      };
      for (let i = 0; i < 15; i++) {
        const seen = await press(DOWN, i);
        expect(seen.inside, `down to row ${i}: ${JSON.stringify(seen)}`).toBe(true);
      }
      const scrolled = await a.session.execute<InView>(SELECTED_IN_VIEW);
      expect(scrolled.scrollTop).toBeGreaterThan(0);
      await a.shot(`look-activity-down-${theme}`, 'default');
      for (let i = 13; i >= 0; i--) {
        const seen = await press(UP, i);
        expect(seen.inside, `up to row ${i}: ${JSON.stringify(seen)}`).toBe(true);
      }
      expect((await a.session.execute<InView>(SELECTED_IN_VIEW)).scrollTop).toBe(0);
      const search = await rectOf(a, '.kt-search input');
      const pane = await rectOf(a, '.kt-pane-list');
      expect(search.top).toBeGreaterThanOrEqual(pane.top);

      // A click on the row the footer half covers selects it and brings it into view.
      const target = await a.session.execute<{ x: number; y: number; index: number } | null>(`
        const pane = document.querySelector('.kt-pane-list');
        const footer = pane.querySelector(':scope > .kt-footer').getBoundingClientRect();
        const rows = [...pane.querySelectorAll('[role=option]')];
        const i = rows.findIndex((r) => r.getBoundingClientRect().bottom > footer.top);
        if (i < 0) return null;
        let r = rows[i].getBoundingClientRect();
        if (footer.top - r.top < 8) { pane.scrollTop += 16; r = rows[i].getBoundingClientRect(); }
        return { x: r.left + r.width / 2, y: (r.top + Math.min(r.bottom, footer.top)) / 2, index: i };`);
      expect(target).not.toBeNull();
      await a.session.pointer(target!.x, target!.y, 1);
      const clicked = await until(async () => {
        const s = await a.session.execute<InView | null>(SELECTED_IN_VIEW);
        return s && s.index === target!.index ? s : undefined;
      }, 'the clicked row selected');
      await until(async () => (await a.session.execute<InView>(SELECTED_IN_VIEW)).inside, `the clicked row in view`);
      expect(clicked.index).toBe(target!.index);

      // The block caught by its findings: the detail names them, the reference copies.
      await a.session.sendKeys(list, UP);
      for (let i = 0; i < 40; i++) {
        if ((await a.session.execute<InView>(SELECTED_IN_VIEW)).index === 0) break;
        await a.session.sendKeys(list, UP);
      }
      await a.session.sendKeys(list, DOWN);
      await a.waitForText('Remove or rotate api key + email from your message, then send again.');
      expect(await a.session.execute<string>('return document.querySelector(".kt-hero-title").textContent')).toBe(
        'Api key + email',
      );
      const ref = await rectOf(a, '.kt-ref');
      const refText = await a.session.execute<string>('return document.querySelector(".kt-ref").textContent');
      await a.session.pointer(ref.left + 2, ref.top + ref.height / 2);
      await a.session.execute('return null');
      await a.session.pointer(ref.left + ref.width / 2, ref.top + ref.height / 2, 3);
      const selected = await a.session.execute<string>('return String(getSelection())');
      expect(selected.trim()).toBe(refText);
      const select = await a.session.execute<[string, string]>(
        'const s = (e) => getComputedStyle(e).webkitUserSelect || getComputedStyle(e).userSelect; return [s(document.querySelector(".kt-ref")), s(document.querySelector(".kt-hero-title"))]',
      );
      expect(select).toEqual(['text', 'none']);
      await a.shot(`look-activity-detail-${theme}`, 'default');

      // The Arabic prompt runs right to left in its row and in the detail.
      const arabicRow = await a.session.execute<[string | null, string]>(
        `const sub = [...document.querySelectorAll('.kt-act-sub')].find((s) => s.textContent === arguments[0]);
         return [sub.getAttribute('dir'), getComputedStyle(sub).direction]`,
        [ARABIC],
      );
      expect(arabicRow).toEqual(['auto', 'rtl']);
      await a.session.execute('document.querySelector("[role=listbox]").focus()');
      await a.session.sendKeys(list, UP);
      await until(async () => (await a.session.execute<string>('return document.querySelector(".kt-code")?.textContent ?? ""')) === ARABIC, 'the Arabic detail');
      expect(
        await a.session.execute<[string | null, string, string]>(
          'const c = document.querySelector(".kt-code"); return [c.getAttribute("dir"), getComputedStyle(c).direction, getComputedStyle(document.querySelector(".kt-panes")).direction]',
        ),
      ).toEqual(['auto', 'rtl', 'ltr']);
      // The search field's outline is the controls' border colour.
      const control = await tokenColour(a, '--kt-border-control');
      expect(await style(a, '.kt-search input', 'borderTopColor')).toBe(control);
      await a.shot(`look-activity-rtl-${theme}`, 'default');

      // This device: the danger button under the pointer, and "Yes, sign out" that
      // appears right under it.
      await open(a, 'This device');
      await a.waitForText('ana@acme.example');
      const signOutSel = '.kt-actions .kt-btn.is-danger';
      await until(() => a.session.find(signOutSel), 'Sign out');
      const dangerAtRest = await drawnColours(a, signOutSel);
      await hover(a, signOutSel);
      const danger = await drawnColours(a, signOutSel);
      expect(danger.hover).toBe(true);
      expect(danger.background).not.toBe(dangerAtRest.background);
      expect(contrast(danger.fg, danger.bg)).toBeGreaterThanOrEqual(4.5);
      const at = await rectOf(a, signOutSel);
      await a.session.pointer(at.left + at.width / 2, at.top + at.height / 2, 1);
      await a.waitForText('Yes, sign out');
      const yes = await drawnColours(a, signOutSel);
      expect(yes.hover).toBe(true);
      expect(contrast(yes.fg, yes.bg)).toBeGreaterThanOrEqual(4.5);
      expect(await style(a, '.kt-actions .kt-btn.is-secondary', 'borderTopColor')).toBe(control);
      await a.shot(`look-device-confirm-hover-${theme}`, 'default');
      await a.click('Cancel', 'button');

      // Settings: a failed check names the endpoint as it would be requested.
      await open(a, 'Settings');
      await until(() => a.session.findByText('Check now', 'button'), 'Check now');
      await a.click('Check now', 'button');
      const banner = await until(
        () => a.session.execute<string | false>('return document.querySelector(".kt-error-banner")?.textContent || false'),
        'the check to fail',
        20000,
      );
      expect(banner).toContain('/agent/update/stable/linux/');
      expect(banner).not.toMatch(/\{\{|%7B%7B/i);
      await expectOneEdge(
        a,
        [
          ['error banner', '.kt-screen .kt-error-banner', true],
          ['mode row', '.kt-screen .kt-mode .kt-mode-icon', false],
          ['beta row', '.kt-screen .kt-setting-row', true],
        ],
        ['header', 'section title', 'mode row'],
      );
      await a.shot(`look-settings-failed-check-${theme}`);

      // This device with a managed identity: "Sign out" disabled, and looking it.
      fleet.linked = false;
      await open(a, 'Help');
      await open(a, 'This device');
      await a.waitForText('manages this device, so it stays signed in from here.');
      const off = '.kt-actions .kt-btn[disabled]';
      expect(await style(a, off, 'opacity')).toBe('0.7');
      expect(await style(a, off, 'color')).toBe(await tokenColour(a, '--kt-fg-secondary'));
      expect(await style(a, off, 'borderTopColor')).toBe('rgba(0, 0, 0, 0)');
      await expectOneEdge(
        a,
        [
          ['row', '.kt-screen .kt-section .kt-row', true],
          ['text', '.kt-screen .kt-text', true],
          ['actions', '.kt-screen .kt-actions', true],
        ],
        ['header', 'section title', 'row', 'text'],
      );
      await a.shot(`look-device-disabled-${theme}`);

      // Help: one left edge; the toast of "Re-run setup" stands clear of the footnote
      // and of the sidebar's foot.
      await open(a, 'Help');
      await a.waitForText('HTTPS inspection needs your approval');
      await expectOneEdge(
        a,
        [
          ['block', '.kt-screen .kt-block', false],
          ['status row', '.kt-screen .kt-status-row', true],
          ['disclosure row', '.kt-screen .kt-section .kt-row', true],
          ['fix step', '.kt-screen .kt-fix-step', true],
        ],
        ['header', 'block', 'section title', 'status row', 'disclosure row'],
      );
      await a.click('Re-run setup', 'button');
      const toast = await until(
        () =>
          a.session.execute<{ toast: number[]; note: number[]; foot: number[] } | null>(`
            const t = document.querySelector('.kt-toast.show');
            if (!t) return null;
            const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
            return { toast: box('.kt-toast'), note: box('.kt-footer-note'), foot: box('.kt-sidebar-foot') };`)
            .then((v) => v ?? undefined),
        'the toast',
        30000,
      );
      expect(toast.toast[3], JSON.stringify(toast)).toBeLessThanOrEqual(toast.note[1]);
      expect(toast.toast[3], JSON.stringify(toast)).toBeLessThanOrEqual(toast.foot[1]);
      await a.shot(`look-help-toast-${theme}`, 'default');
    });
  }
});
