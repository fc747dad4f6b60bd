import { beforeEach, describe, expect, it } from 'vitest';
import { errorText, invoke, listen, unlisten } from './bridge';

type Win = {
  webkit?: { messageHandlers: { kv: { postMessage(m: string): Promise<unknown> } } };
  __kvEvent: (event: string, payload: string) => void;
};
const win = globalThis as unknown as Win;

describe('invoke', () => {
  let sent: string[];
  beforeEach(() => {
    sent = [];
  });

  it('sends the name and arguments as one JSON text and parses the answer', async () => {
    win.webkit = { messageHandlers: { kv: { postMessage: async (m) => (sent.push(m), '{"running":true}') } } };
    await expect(invoke('protection_status')).resolves.toEqual({ running: true });
    await invoke('set_protection', { enabled: true });
    expect(sent.map((m) => JSON.parse(m))).toEqual([
      { cmd: 'protection_status', args: {} },
      { cmd: 'set_protection', args: { enabled: true } },
    ]);
  });

  it('rejects with the error text itself, however WebKit wraps it', async () => {
    for (const thrown of ['Command State not found', new Error('Command State not found')]) {
      win.webkit = { messageHandlers: { kv: { postMessage: async () => Promise.reject(thrown) } } };
      await expect(invoke('State')).rejects.toBe('Command State not found');
    }
  });

  it('answers null for a command without value', async () => {
    win.webkit = { messageHandlers: { kv: { postMessage: async () => 'null' } } };
    await expect(invoke('sign_out')).resolves.toBeNull();
  });

  it('rejects an answer that is not JSON with a text naming the command', async () => {
    win.webkit = { messageHandlers: { kv: { postMessage: async () => '{"running":' } } };
    await expect(invoke('protection_status')).rejects.toBe('The agent’s answer to protection_status is not JSON');
  });
});

describe('errorText', () => {
  // The page had four copies; three read only strings and Errors, so an object that is
  // not an Error (a DOMException from the clipboard is not one everywhere) showed as
  // something other than its message. The rows marked so are where they differed.
  it.each([
    ['a text', 'Command State not found', 'Command State not found'],
    ['an Error', new Error('could not stop the sidecar'), 'could not stop the sidecar'],
    ['an Error with no text', new Error(''), ''],
    ['differed: an object with a message', { message: 'Clipboard access denied' }, 'Clipboard access denied'],
    ['differed: a DOMException', new DOMException('Document is not focused.', 'NotAllowedError'), 'Document is not focused.'],
    ['an object whose message is not text', { message: 42 }, '[object Object]'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['a number', 404, '404'],
  ])('%s', (_what, thrown, text) => {
    expect(errorText(thrown)).toBe(text);
  });
});

describe('events', () => {
  it('delivers events sent before anyone listened to the first listener, in order', () => {
    win.__kvEvent('navigate', '{"section":"settings"}');
    win.__kvEvent('navigate', '{"section":"help"}');
    const got: unknown[] = [];
    const stop = listen('navigate', (p) => got.push(p));
    expect(got).toEqual([{ section: 'settings' }, { section: 'help' }]);
    win.__kvEvent('navigate', '{"section":"about"}');
    stop();
    win.__kvEvent('navigate', '{"section":"tools"}');
    expect(got).toEqual([{ section: 'settings' }, { section: 'help' }, { section: 'about' }]);
  });

  it('unlisten stops only that handler', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const ha = (p: unknown) => a.push(p);
    listen('window-visibility', ha);
    listen('window-visibility', (p) => b.push(p));
    win.__kvEvent('window-visibility', 'true');
    unlisten('window-visibility', ha);
    win.__kvEvent('window-visibility', 'false');
    expect(a).toEqual([true]);
    expect(b).toEqual([true, false]);
  });
});
