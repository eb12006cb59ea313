// A stand-in audio context for the player's tests: a clock and a state the
// test sets, gain levels whose automation is kept and rendered as Web Audio
// renders it, media element routing that a test may withhold, and the record
// of every dubbed sound started.
import { DUCK_GAIN, type DubContext, type DubGain, type DubSource, type LevelParam } from "../pages/player/dubScheduler";

/** Fades of the video's own sound: targets one after another, each held for a number of 20 ms ticks. */
export const FADES = [
  { name: "ducking from full", from: 1, legs: [{ target: DUCK_GAIN, ticks: 60 }] },
  { name: "back up from ducked", from: DUCK_GAIN, legs: [{ target: 1, ticks: 60 }] },
  { name: "turned back halfway down", from: 1, legs: [{ target: DUCK_GAIN, ticks: 6 }, { target: 1, ticks: 60 }] },
  {
    name: "lines 120 ms apart",
    from: 1,
    legs: [
      { target: DUCK_GAIN, ticks: 44 },
      { target: 1, ticks: 6 },
      { target: DUCK_GAIN, ticks: 44 },
    ],
  },
  { name: "down to silence", from: 1, legs: [{ target: 0, ticks: 80 }] },
  { name: "up from silence", from: 0, legs: [{ target: 1, ticks: 60 }] },
];

type Automation = { kind: "set"; value: number; when: number } | { kind: "target"; value: number; when: number; tau: number };

/** An AudioParam's automation: what was scheduled, and the level it gives at any time. */
export class FakeLevelParam implements LevelParam {
  events: Automation[] = [];
  /** Every call, in order (for counting what a tick scheduled). */
  calls = 0;
  constructor(public value = 1) {}
  setValueAtTime(value: number, when: number) {
    this.insert({ kind: "set", value, when });
  }
  setTargetAtTime(value: number, when: number, tau: number) {
    this.insert({ kind: "target", value, when, tau });
  }
  cancelScheduledValues(when: number) {
    this.calls += 1;
    this.events = this.events.filter((e) => e.when < when);
  }
  /** The level at time `t`: the last event at or before it rules, a target approached from the level where it began. */
  at(t: number): number {
    let level = this.value;
    for (let i = 0; i < this.events.length; i++) {
      const e = this.events[i];
      if (e.when > t) break;
      if (e.kind === "set") level = e.value;
      else {
        const end = Math.min(t, this.events[i + 1]?.when ?? t);
        level = e.value + (level - e.value) * Math.exp(-(end - e.when) / e.tau);
      }
    }
    return level;
  }
  private insert(e: Automation) {
    this.calls += 1;
    // Web Audio keeps events in time order; a later one at the same time follows the earlier.
    let i = this.events.length;
    while (i > 0 && this.events[i - 1].when > e.when) i--;
    this.events.splice(i, 0, e);
  }
}

export class FakeAudioContext implements DubContext {
  currentTime = 0;
  state: string;
  readonly destination = {};
  /** Every gain made, in order. */
  readonly gains: FakeLevelParam[] = [];
  /** Every dubbed sound made, so a test can end one. */
  readonly sources: DubSource[] = [];
  /** The dubbed sounds stopped before their end, in order. */
  readonly stopped: DubSource[] = [];
  /** Elements routed through the context, and the nodes each went to. */
  readonly routed: HTMLMediaElement[] = [];
  readonly routedTo: unknown[] = [];
  resumed = 0;
  private listeners: (() => void)[] = [];
  /** Not routable: like a WebKit without media element sources. */
  createMediaElementSource?: (el: HTMLMediaElement) => { connect(to: unknown): unknown };

  constructor(o: { state?: string; routable?: boolean } = {}) {
    this.state = o.state ?? "running";
    if (o.routable)
      this.createMediaElementSource = (el) => {
        if (this.routed.includes(el)) throw new DOMException("already routed", "InvalidStateError");
        this.routed.push(el);
        return { connect: (to: unknown) => this.routedTo.push(to) };
      };
  }
  resume() {
    this.resumed += 1;
    return Promise.resolve();
  }
  createGain(): DubGain {
    const gain = new FakeLevelParam();
    this.gains.push(gain);
    return { gain, connect: () => undefined };
  }
  createBuffer(_c: number, length: number, rate: number) {
    const d = new Float32Array(length);
    return { length, sampleRate: rate, getChannelData: () => d } as unknown as AudioBuffer;
  }
  createBufferSource(): DubSource {
    const s: DubSource = { buffer: null, onended: null, connect: () => undefined, start: () => undefined, stop: () => this.stopped.push(s) };
    this.sources.push(s);
    return s;
  }
  addEventListener(_type: "statechange", listener: () => void) {
    this.listeners.push(listener);
  }
  /** The level of the gain the first routed element went to. */
  get mediaGain(): FakeLevelParam | null {
    return ((this.routedTo[0] as DubGain | undefined)?.gain as FakeLevelParam | undefined) ?? null;
  }
  /** Moves the context to `state` and tells its listeners. */
  become(state: string) {
    this.state = state;
    for (const l of this.listeners) l();
  }
}
