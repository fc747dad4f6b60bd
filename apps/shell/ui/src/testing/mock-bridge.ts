// The agent as unit tests see it: a stand-in for WebKit's "kv" message handler that
// answers each command from a handler the test sets, records every call, and lets
// the test send events to the page. The page's own bridge.ts runs unchanged on top.
// It takes answers only for the commands commands.ts declares: a test that sets up a
// name the page does not declare fails at once.
import { declaredCommands } from '../commands';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown | Promise<unknown>);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// An answer that fails with the agent's error text.
export class Failure {
  constructor(readonly text: string) {}
}

function declared(cmd: string): string {
  if (!declaredCommands().includes(cmd)) throw new Error(`the mocked agent was given \`${cmd}\`, which commands.ts does not declare`);
  return cmd;
}

type Host = {
  webkit?: { messageHandlers: { kv: { postMessage(m: string): Promise<unknown> } } };
  __kvEvent?: (event: string, payload: string) => void;
};

export class MockBridge {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly queues = new Map<string, Deferred[]>();

  constructor(answers: Record<string, Answer> = {}) {
    for (const [cmd, a] of Object.entries(answers)) this.answer(cmd, a);
    (globalThis as unknown as Host).webkit = {
      messageHandlers: { kv: { postMessage: (m: string) => this.receive(m) } },
    };
  }

  // Every later call of cmd answers this (a value, a Failure, or a function of the args).
  answer(cmd: string, a: Answer): this {
    this.answers.set(declared(cmd), a);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.answer(cmd, new Failure(text));
  }

  // The next call of cmd waits until the test settles the returned deferred.
  hold<T = unknown>(cmd: string): Deferred<T> {
    const d = deferred<T>();
    const q = this.queues.get(cmd) ?? [];
    q.push(d as Deferred);
    this.queues.set(declared(cmd), q);
    return d;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  emit(event: string, payload: unknown): void {
    (globalThis as unknown as Host).__kvEvent?.(event, JSON.stringify(payload));
  }

  private async receive(message: string): Promise<unknown> {
    const { cmd, args } = JSON.parse(message) as Call;
    this.calls.push({ cmd, args });
    const held = this.queues.get(cmd)?.shift();
    let value: unknown;
    if (held) {
      value = await held.promise.catch((e) => new Failure(String(e)));
    } else {
      if (!this.answers.has(cmd)) throw `Command ${cmd} not found`;
      const a = this.answers.get(cmd);
      value = typeof a === 'function' ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
    }
    if (value instanceof Failure) throw value.text;
    // The agent answers JSON text; undefined (no value) is JSON null.
    return JSON.stringify(value ?? null);
  }
}
