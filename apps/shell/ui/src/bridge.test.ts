import { beforeEach, describe, expect, it } from 'vitest';
import { invoke, listen, unlisten } from './bridge';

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
