import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MockBridge } from '../testing/mock-bridge';
import { snapshot, status } from '../testing/fixtures';
import { StatusFeed, startPolling } from './feed';

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function fakeDocument() {
  const doc = new EventTarget() as EventTarget & { hidden: boolean };
  doc.hidden = false;
  return doc;
}

describe('status feed', () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = new MockBridge({ state: snapshot(), protection_status: status.off });
  });

  it('stores the snapshot and the status; a failed status keeps the previous one', async () => {
    const feed = new StatusFeed();
    await feed.poll();
    expect(feed.state).toMatchObject({ snapshot: snapshot(), protection: status.off, everSucceeded: true });
    bridge.fail('protection_status', 'boom');
    bridge.answer('state', snapshot({ version: '0.8.3' }));
    await feed.poll();
    expect(feed.state.snapshot?.version).toBe('0.8.3');
    expect(feed.state.protection).toEqual(status.off);
  });

  it('a first failure is the poll error; a later one only sets reconnecting', async () => {
    const feed = new StatusFeed();
    bridge.fail('state', 'the agent is busy');
    await feed.poll();
    expect(feed.state).toMatchObject({ snapshot: null, pollError: 'the agent is busy', reconnecting: false });
    bridge.answer('state', snapshot());
    await feed.poll();
    expect(feed.state).toMatchObject({ pollError: null, reconnecting: false });
    bridge.fail('state', 'gone');
    await feed.poll();
    expect(feed.state).toMatchObject({ reconnecting: true, pollError: null });
    expect(feed.state.snapshot).not.toBeNull();
  });

  it('a late answer of an older poll never replaces a newer one', async () => {
    const feed = new StatusFeed();
    const oldState = bridge.hold('state');
    const oldStatus = bridge.hold('protection_status');
    const first = feed.poll();
    bridge.answer('state', snapshot({ version: 'new' })).answer('protection_status', status.on);
    await feed.poll();
    oldState.resolve(snapshot({ version: 'old' }));
    oldStatus.resolve(status.off);
    await first;
    expect(feed.state.snapshot?.version).toBe('new');
    expect(feed.state.protection).toEqual(status.on);
  });

  it('a late failure after a success does not show reconnecting', async () => {
    const feed = new StatusFeed();
    const old = bridge.hold('state');
    const first = feed.poll();
    await feed.poll();
    old.reject('timed out');
    await first;
    expect(feed.state.reconnecting).toBe(false);
  });

  it('a poll started before a toggle cannot flip the status back', async () => {
    const feed = new StatusFeed();
    const old = bridge.hold('protection_status');
    const poll = feed.poll();
    bridge.answer('protection_status', status.on);
    await feed.refreshProtection();
    old.resolve(status.off);
    await poll;
    expect(feed.state.protection).toEqual(status.on);
  });
});

describe('poll schedule', () => {
  let bridge: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new MockBridge({ state: snapshot(), protection_status: status.off });
  });
  afterEach(() => vi.useRealTimers());

  it('polls at once and every 3 s while visible; hiding stops, showing polls at once', async () => {
    const doc = fakeDocument();
    const stop = startPolling(new StatusFeed(), doc as unknown as Document);
    expect(bridge.callsOf('state')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.callsOf('state')).toHaveLength(2);

    bridge.emit('window-visibility', false);
    await vi.advanceTimersByTimeAsync(9000);
    expect(bridge.callsOf('state')).toHaveLength(2);

    bridge.emit('window-visibility', true);
    expect(bridge.callsOf('state')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(2999);
    expect(bridge.callsOf('state')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('state')).toHaveLength(4);

    doc.hidden = true;
    doc.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(6000);
    expect(bridge.callsOf('state')).toHaveLength(4);
    doc.hidden = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(bridge.callsOf('state')).toHaveLength(5);
    stop();
  });

  it('polls once at start even when hidden, then waits', async () => {
    const doc = fakeDocument();
    doc.hidden = true;
    const stop = startPolling(new StatusFeed(), doc as unknown as Document);
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.callsOf('state')).toHaveLength(1);
    expect(bridge.callsOf('protection_status')).toHaveLength(1);
    stop();
  });

  it('ticks overlap while an answer is slow', async () => {
    const doc = fakeDocument();
    bridge.hold('state');
    const stop = startPolling(new StatusFeed(), doc as unknown as Document);
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.callsOf('state')).toHaveLength(2);
    stop();
  });

  it('teardown stops the timer and both subscriptions', async () => {
    const doc = fakeDocument();
    const stop = startPolling(new StatusFeed(), doc as unknown as Document);
    stop();
    await vi.advanceTimersByTimeAsync(10000);
    bridge.emit('window-visibility', true);
    doc.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(bridge.callsOf('state')).toHaveLength(1);
  });
});
