import { describe, expect, it } from "vitest";
import { DUCK_GAIN, glideVolume } from "./dubScheduler";
import { fadeEnd, fadeLevel, GLIDE_TAU_S, SNAP, VideoSound } from "./videoSound";
import { FADES, FakeAudioContext, FakeLevelParam } from "../../test/fakeAudio";

/** A video element whose volume writes are recorded. */
function element(volume = 1) {
  const writes: number[] = [];
  let v = volume;
  const el = {
    get volume() {
      return v;
    },
    set volume(x: number) {
      v = x;
      writes.push(x);
    },
  };
  return { el: el as unknown as HTMLMediaElement, writes };
}

/** A VideoSound routed through a running context at time 0, and the video's gain. */
function routed(start = 1) {
  const ctx = new FakeAudioContext({ routable: true });
  const { el, writes } = element();
  const sound = new VideoSound(el);
  expect(sound.attach(ctx)).toBe(true);
  sound.reset(start);
  return { ctx, el, writes, sound, gain: ctx.gains[ctx.gains.length - 1] as FakeLevelParam };
}

describe("the gain route's fades", () => {
  it("the glide's 20 % per 20 ms tick is the time constant", () => {
    expect(Math.exp(-0.02 / GLIDE_TAU_S)).toBeCloseTo(0.8, 12);
  });

  // The tick follows each fade's target every time, and the context's clock moves 20 ms.
  it.each(FADES)("$name: what Web Audio renders is the tick's glide, scheduled once per fade, nothing given to the element", ({ from, legs }) => {
    const { ctx, writes, sound, gain } = routed(from);
    let glide = from;
    let scheduled = 0;
    for (const { target, ticks } of legs) {
      const before = gain.calls;
      for (let i = 0; i < ticks; i++) {
        sound.follow(target);
        if (i === 0) scheduled = gain.calls - before;
        else expect(gain.calls - before).toBe(scheduled);
        // The tick's glide at the end of this tick, and Web Audio's level then.
        glide = glideVolume(glide, target);
        ctx.currentTime += 0.02;
        const heard = gain.at(ctx.currentTime);
        expect(Math.abs(heard - glide)).toBeLessThanOrEqual(SNAP);
        expect(sound.level).toBeCloseTo(heard, 12);
      }
      expect(scheduled).toBeGreaterThan(0);
    }
    // Each fade lands exactly on its target (once within SNAP of it).
    const last = legs[legs.length - 1].target;
    if (glide === last) expect(gain.at(ctx.currentTime + 10)).toBe(last);
    expect(writes).toEqual([]);
  });

  it("a fade turned back goes on from the level the sound had, with no jump", () => {
    const { ctx, sound, gain } = routed(1);
    sound.follow(DUCK_GAIN);
    ctx.currentTime = 0.137;
    const reached = gain.at(0.137);
    sound.follow(1);
    expect(gain.at(0.137)).toBeCloseTo(reached, 12);
    expect(gain.at(0.137 + 1e-6)).toBeCloseTo(reached, 4);
    expect(gain.at(0.137 + 5)).toBe(1);
  });

  it.each([
    [1, DUCK_GAIN],
    [DUCK_GAIN, 1],
    [1, 0],
    [0.5, 0.5009],
  ])("fadeLevel and fadeEnd: from %s to %s", (from, to) => {
    const fade = { from, to, at: 2 };
    expect(fadeLevel(fade, 1)).toBe(from);
    // A step smaller than the snap is taken at once, as the glide's first tick would.
    if (Math.abs(from - to) < SNAP) expect(fadeEnd(fade)).toBe(2);
    expect(fadeLevel(fade, fadeEnd(fade))).toBe(to);
    const just = fadeEnd(fade) - 1e-6;
    if (just > 2) expect(Math.abs(fadeLevel(fade, just) - to)).toBeGreaterThanOrEqual(SNAP * 0.999);
  });

  it("a new video's level is set at once, with no fade and no write to the element", () => {
    const { ctx, writes, sound, gain } = routed(1);
    sound.follow(DUCK_GAIN);
    ctx.currentTime = 0.05;
    sound.reset(0);
    expect(gain.at(0.05)).toBe(0);
    expect(gain.at(3)).toBe(0);
    expect(sound.level).toBe(0);
    expect(writes).toEqual([]);
  });
});

describe("choosing the route", () => {
  it.each([
    { name: "no audio context", ctx: null, route: "element" },
    { name: "a context that does not run (autoplay policy)", ctx: new FakeAudioContext({ state: "suspended", routable: true }), route: "element" },
    { name: "a context that cannot route an element", ctx: new FakeAudioContext({ state: "running" }), route: "element" },
    { name: "a running context", ctx: new FakeAudioContext({ state: "running", routable: true }), route: "gain" },
  ])("$name: $route", ({ ctx, route }) => {
    const { el, writes } = element();
    const sound = new VideoSound(el);
    expect(sound.attach(ctx)).toBe(route === "gain");
    expect(sound.route).toBe(route);
    // Ducking from here: the element route writes the volume, the gain route never.
    for (let i = 0; i < 40; i++) sound.follow(DUCK_GAIN);
    if (route === "gain") expect(writes).toEqual([]);
    else expect(writes[writes.length - 1]).toBe(DUCK_GAIN);
  });

  it("an element that refuses to be routed keeps its volume path and the level it had", () => {
    const ctx = new FakeAudioContext({ state: "running" });
    ctx.createMediaElementSource = () => {
      throw new DOMException("no", "NotSupportedError");
    };
    const { el, writes } = element();
    const notes: string[] = [];
    const sound = new VideoSound(el, (l) => notes.push(l));
    for (let i = 0; i < 5; i++) sound.follow(DUCK_GAIN);
    const level = sound.level;
    expect(sound.attach(ctx)).toBe(false);
    expect(sound.route).toBe("element");
    expect(el.volume).toBe(level);
    expect(notes).toEqual(["video sound stays on the element: NotSupportedError"]);
    expect(writes.length).toBeGreaterThan(0);
  });

  it("the context runs halfway through a fade: the element is set to full once before routing, the gain takes the level on", () => {
    const ctx = new FakeAudioContext({ state: "suspended", routable: true });
    const { el, writes } = element();
    const notes: string[] = [];
    const sound = new VideoSound(el, (l) => notes.push(l));
    expect(sound.attach(ctx)).toBe(false);
    for (let i = 0; i < 4; i++) sound.follow(DUCK_GAIN);
    const level = sound.level;
    const given = writes.length;
    expect(given).toBeGreaterThan(0);
    ctx.become("running");
    ctx.currentTime = 7;
    expect(sound.attach(ctx)).toBe(true);
    expect(writes.slice(given)).toEqual([1]);
    expect(ctx.routed).toEqual([el]);
    const gain = ctx.gains[0];
    expect(gain.at(7)).toBe(level);
    // The fade goes on on the audio clock; the element hears no more of it.
    sound.follow(DUCK_GAIN);
    expect(gain.at(7 + 3)).toBe(DUCK_GAIN);
    for (let i = 0; i < 40; i++) sound.follow(DUCK_GAIN);
    expect(writes.slice(given)).toEqual([1]);
    // Routed once: another try changes nothing.
    expect(sound.attach(ctx)).toBe(true);
    expect(ctx.routed).toHaveLength(1);
    expect(notes).toEqual(["video sound through the audio context"]);
  });
});
