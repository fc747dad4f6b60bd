// The page's only way to the agent: invoke a named command with a JSON object of
// arguments and await its JSON answer (or its error text), and listen for events the
// agent sends to this window. The agent answers through WebKit's "kv" message handler
// and delivers events by calling window.__kvEvent(name, jsonText).
//
// errorText is the one way a failure becomes the text shown.

type Handler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { kv?: MessageHandler } };
  __kvEvent?: (event: string, payload: string) => void;
}

const listeners = new Map<string, Set<Handler>>();
// Events that came before anything listened for them; the first listener gets them.
const early = new Map<string, unknown[]>();
const MAX_EARLY = 64;

function host(): BridgeWindow {
  return globalThis as unknown as BridgeWindow;
}

// A failure as the text to show: the agent's error texts are written for the user and
// arrive as the text itself or wrapped in an Error; a refused clipboard write rejects
// with a DOMException, which is not always an Error, so any object's string `message`
// is its text.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  const message = (e as { message?: unknown } | null | undefined)?.message;
  return typeof message === 'string' ? message : String(e);
}

// Only commands.ts calls this: it names each command and checks each answer.
export async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const channel = host().webkit?.messageHandlers?.kv;
  if (!channel) throw 'the agent is not reachable from this page';
  let answer: unknown;
  try {
    answer = await channel.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    // The agent's error texts are written for the user: reject with the text itself.
    throw errorText(e);
  }
  try {
    return JSON.parse(String(answer));
  } catch {
    throw `The agent’s answer to ${cmd} is not JSON`;
  }
}

export function listen(event: string, handler: Handler): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  const queued = early.get(event);
  if (queued) {
    early.delete(event);
    for (const payload of queued) handler(payload);
  }
  return () => unlisten(event, handler);
}

export function unlisten(event: string, handler: Handler): void {
  listeners.get(event)?.delete(handler);
}

function dispatch(event: string, payloadText: string): void {
  let payload: unknown;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  const set = listeners.get(event);
  if (!set || set.size === 0) {
    const queued = early.get(event) ?? [];
    queued.push(payload);
    if (queued.length > MAX_EARLY) queued.shift();
    early.set(event, queued);
    return;
  }
  for (const handler of [...set]) handler(payload);
}

host().__kvEvent = dispatch;
