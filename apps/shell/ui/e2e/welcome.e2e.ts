// The Welcome screen of a device without a key: the unmanaged form and its connect,
// and the managed form that connects by itself.
import { afterEach, describe, expect, it } from 'vitest';
import { Agent, Home } from './agent';
import { scaled, until } from './webdriver';

let agent: Agent | null = null;
afterEach(async () => {
  await agent?.close();
  agent = null;
});

// Records, from now on, whether the page ever showed `text` and in what state the
// button reading `button` was.
const WATCH = `
  window.__seen = { text: false, disabled: null };
  const look = () => {
    if (document.body.innerText.includes(arguments[0])) window.__seen.text = true;
    for (const b of document.querySelectorAll('button')) if (b.textContent === arguments[1]) window.__seen.disabled = b.disabled;
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
`;

describe('welcome', () => {
  it('a fresh HOME shows the unmanaged form; a failed connect stands in the error banner', async () => {
    agent = await Agent.launch(new Home('welcome'));
    await agent.waitForText('Prompts are checked with sensitive values masked');
    const text = await agent.pageText();
    for (const t of ['Welcome to Kestrelon', 'Scans prompts, pastes, and uploads', 'On-device, redaction-first', 'Connect this device']) {
      expect(text).toContain(t);
    }
    await agent.shot('welcome-light');

    await agent.session.execute(WATCH, ['Finish signing in in your browser — ', 'Opening sign-in…']);
    await agent.click('Connect this device', 'button');
    const banner = await until(() => agent!.session.find('.kt-error-banner'), 'the error banner');
    expect(await agent.session.text(banner)).toMatch(/could not open the browser: none of the commands in BROWSER could be started/);
    expect(await agent.session.execute('return window.__seen')).toEqual({ text: true, disabled: true });
    expect(await agent.pageText()).toContain('Connect this device');
    await agent.shot('welcome-error', 'default');
    await agent.session.click(banner);
    await until(async () => (await agent!.session.findAll('.kt-error-banner')).length === 0, 'the banner to go');
  });

  it('dark', async () => {
    agent = await Agent.launch(new Home('welcome-dark'), { dark: true });
    await agent.waitForText('Prompts are checked with sensitive values masked');
    expect(await agent.session.execute('return matchMedia("(prefers-color-scheme: dark)").matches')).toBe(true);
    expect(await agent.session.execute('return getComputedStyle(document.body).backgroundColor')).toBe('rgb(31, 31, 35)');
    await agent.shot('welcome-dark');
  });

  it.runIf(process.getuid?.() === 0)('managed: connects by itself, then offers to try again', async () => {
    // An Engine on a closed loopback port: the enrolment fails at once, without a name
    // lookup.
    const home = new Home('welcome-managed').policy({ engine_url: 'http://127.0.0.1:9/api/v1', enrolment_token: 'kt_enrol_e2e' });
    agent = await Agent.launch(home);
    await agent.waitForText('Your organisation manages this PC. It connects automatically — there is nothing to sign in to.');
    const text = await agent.pageText();
    expect(text).not.toContain('Connect this device');
    await agent.waitForText('Try connecting again');
    await agent.waitForText('could not reach the server: error sending request for url (http://127.0.0.1:9/api/v1/enroll)');
    await agent.shot('welcome-managed', 'default');
    // It does not connect again by itself.
    await new Promise((r) => setTimeout(r, scaled(3500)));
    expect(await agent.pageText()).toContain('Try connecting again');
  });
});
