import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { MockBridge } from '../testing/mock-bridge';
import type { Tool } from '../types';
import { Tools } from './tools';

afterEach(() => cleanup());

const tool = (name: string, over: Partial<Tool> = {}): Tool => ({ name, monitored: true, events: 0, org_locked: false, ...over });

function switchOf(name: string) {
  return screen.getByRole('switch', { name: `Monitor ${name}` });
}

describe('AI Tools', () => {
  it('shows each tool with its count and monitoring, and the monitored share', async () => {
    new MockBridge({
      list_tools: [
        tool('ChatGPT', { events: 1 }),
        tool('Claude', { events: 12, monitored: false }),
        tool('Gemini', { org_locked: true }),
      ],
    });
    render(<Tools locked={false} />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.getByText('Loading tools…')).toBeTruthy();
    await screen.findByText('2 of 3 monitored');
    expect(screen.getByText('1 event')).toBeTruthy();
    expect(screen.getByText('12 events · Not monitored')).toBeTruthy();
    expect(screen.getByText('No activity · Managed by your organization')).toBeTruthy();
    expect(switchOf('ChatGPT').getAttribute('aria-checked')).toBe('true');
    expect(switchOf('Claude').getAttribute('aria-checked')).toBe('false');
    expect((switchOf('Gemini') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Off tools are passed through untouched')).toBeTruthy();
  });

  it('turns a tool off at once, sends the change, then reloads', async () => {
    const bridge = new MockBridge({ list_tools: [tool('ChatGPT'), tool('Claude')] });
    render(<Tools locked={false} />);
    await screen.findByText('2 of 2 monitored');
    const change = bridge.hold('set_tool_monitored');
    fireEvent.click(switchOf('ChatGPT'));
    await waitFor(() => expect(switchOf('ChatGPT').getAttribute('aria-checked')).toBe('false'));
    expect(screen.getByText('No activity · Not monitored')).toBeTruthy();
    // One change at a time: a second switch is ignored while the first runs.
    fireEvent.click(switchOf('Claude'));
    expect(bridge.callsOf('set_tool_monitored')).toEqual([{ cmd: 'set_tool_monitored', args: { name: 'ChatGPT', monitored: false } }]);
    bridge.answer('list_tools', [tool('ChatGPT', { monitored: false }), tool('Claude')]);
    change.resolve(null);
    await screen.findByText('1 of 2 monitored');
    // The switch already showed the change, so the text says nothing of the reload.
    await waitFor(() => expect(bridge.callsOf('list_tools')).toHaveLength(2));
    // The change ends once its reload has answered; then a switch works again.
    await waitFor(() => {
      fireEvent.click(switchOf('Claude'));
      expect(bridge.callsOf('set_tool_monitored')).toHaveLength(2);
    });
  });

  it('shows a refused change and puts the switch back after the reload', async () => {
    const bridge = new MockBridge({ list_tools: [tool('ChatGPT')] });
    bridge.fail('set_tool_monitored', 'could not rename tools.json.tmp: Is a directory (os error 21)');
    render(<Tools locked={false} />);
    await screen.findByText('1 of 1 monitored');
    fireEvent.click(switchOf('ChatGPT'));
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toContain('could not rename tools.json.tmp: Is a directory (os error 21)');
    await waitFor(() => expect(switchOf('ChatGPT').getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(banner);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('locks every switch while the agent is out of date', async () => {
    const bridge = new MockBridge({ list_tools: [tool('ChatGPT')], set_tool_monitored: null });
    render(<Tools locked />);
    await screen.findByText('1 of 1 monitored');
    expect((switchOf('ChatGPT') as HTMLButtonElement).disabled).toBe(true);
    expect(switchOf('ChatGPT').className).toContain('is-locked');
    fireEvent.click(switchOf('ChatGPT'));
    expect(bridge.callsOf('set_tool_monitored')).toHaveLength(0);
  });

  it('keeps "Loading tools…" under the error when the first load fails', async () => {
    new MockBridge().fail('list_tools', 'events.db is busy');
    render(<Tools locked={false} />);
    expect((await screen.findByRole('alert')).textContent).toContain('events.db is busy');
    expect(screen.getByText('Loading tools…')).toBeTruthy();
    expect(screen.getByText('Loading…')).toBeTruthy();
  });
});
