// A stand-in for `window.__OMVI__`: records every command, answers scripted
// ones, and delivers events to the page's listeners. Shared by the page tests.
import type { BridgeEvent, OmviBridge } from "../lib/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class MockBridge implements OmviBridge {
  readonly calls: Call[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  readonly platform = "linux";
  private answers = new Map<string, Answer>();
  private listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  /** Channels made by the page, in order; `send` delivers to one. */
  readonly channels: { onmessage: (m: unknown) => void }[] = [];
  readonly Channel = (() => {
    const made = this.channels;
    return class {
      constructor(public onmessage: (m: unknown) => void) {
        made.push(this);
      }
    };
  })();
  /** The program's form of a local file's address (the bridge's convertFileSrc). */
  convertFileSrc = (path: string) => `http://127.0.0.1:8123/token/${encodeURIComponent(path)}`;

  /** Answers `command` with `answer` (a value, or a function of the args that may throw to fail). */
  answer(command: string, answer: Answer | unknown): this {
    this.answers.set(command, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }
  fail(command: string, message: string): this {
    return this.answer(command, () => {
      throw new Error(message);
    });
  }

  invoke(command: string, args: unknown = {}): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ command, args: a });
    const answer = this.answers.get(command);
    try {
      return Promise.resolve(answer ? answer(a) : null);
    } catch (err) {
      return Promise.reject(err);
    }
  }
  listen(event: string, handler: (e: BridgeEvent) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }
  emit(event: string, payload?: unknown): Promise<unknown> {
    this.emitted.push({ event, payload });
    this.fire(event, payload);
    return Promise.resolve(null);
  }
  startDragging(): Promise<unknown> {
    return this.invoke("window.startDragging");
  }

  /** Delivers an event from the program. */
  fire(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }
  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
  commands(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === name).map((c) => c.args);
  }
  emits(event: string): unknown[] {
    return this.emitted.filter((e) => e.event === event).map((e) => e.payload);
  }
  install(): this {
    Object.defineProperty(window, "__OMVI__", { value: this, configurable: true, writable: true });
    return this;
  }
}

/** A manual clock for the store, the engines and the demo player. */
export class ManualClock {
  t = 1_700_000_000_000;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.push({ at: this.t + Math.max(0, ms), fn, id });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  pending(): number {
    return this.timers.length;
  }
  /** Moves time forward, running due timers in order (and those they add). */
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.t = due.at;
      due.fn();
    }
    this.t = end;
  }
}

/** Lets pending promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
