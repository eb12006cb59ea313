import { describe, expect, it } from "vitest";
import {
  AUDIBLE_STEP_DB,
  CLOCK_STALL_MS,
  decodePcm,
  DubScheduler,
  DUCK_GAIN,
  glideVolume,
  VolumeGlide,
  type DubContext,
  type DubSegment,
  type DubSource,
} from "./dubScheduler";
import { FADES, FakeLevelParam } from "../../test/fakeAudio";

interface FakeSource extends DubSource {
  when: number | null;
  offset: number | null;
  stopped: boolean;
}

class FakeDubContext implements DubContext {
  currentTime = 100;
  state = "running";
  readonly destination = {};
  readonly sources: FakeSource[] = [];
  outGain = new FakeLevelParam(-1);
  resumed = 0;
  resume() {
    this.resumed += 1;
    return Promise.resolve();
  }
  createGain() {
    const gain = new FakeLevelParam();
    this.outGain = gain;
    return { gain, connect: () => undefined };
  }
  createBuffer(_ch: number, length: number, rate: number): AudioBuffer {
    const data = new Float32Array(length);
    return { length, sampleRate: rate, getChannelData: () => data } as unknown as AudioBuffer;
  }
  createBufferSource(): DubSource {
    const s: FakeSource = {
      buffer: null,
      onended: null,
      when: null,
      offset: null,
      stopped: false,
      connect: () => undefined,
      start: (when: number, offset: number) => {
        s.when = when;
        s.offset = offset;
      },
      stop: () => {
        s.stopped = true;
      },
    };
    this.sources.push(s);
    return s;
  }
}

/** Base64 of n samples of 16-bit PCM, each `value`. */
function pcm(n: number, value = 1000): string {
  let bin = "";
  for (let i = 0; i < n; i++) bin += String.fromCharCode(value & 0xff, (value >> 8) & 0xff);
  return btoa(bin);
}

// 1 s of sound at 24 kHz unless given.
const seg = (o: Partial<DubSegment> = {}): DubSegment => ({
  gen: 0,
  id: "s1",
  play_at_ms: 10_000,
  duration_ms: 2000,
  has_audio: true,
  pcm: pcm(24000),
  rate: 24000,
  text: "Hello there",
  source_text: "Hallo",
  ...o,
});

function setup() {
  const ctx = new FakeDubContext();
  const starts: [string, number, number][] = [];
  const clock: [boolean, number][] = [];
  const s = new DubScheduler(
    () => ctx,
    (id, ms, late) => starts.push([id, ms, late]),
    (stalled, ms) => clock.push([stalled, ms]),
  );
  return { ctx, s, starts, clock };
}

describe("decodePcm", () => {
  it.each([
    ["little-endian signed samples", btoa(String.fromCharCode(0x00, 0x80, 0xff, 0x7f, 0x00, 0x40)), [-1, 32767 / 32768, 0.5]],
    ["an odd byte is dropped", btoa(String.fromCharCode(0x00, 0x40, 0x01)), [0.5]],
    ["empty", "", []],
    ["not Base64", "@@@", []],
  ])("%s", (_n, text, want) => expect([...decodePcm(text)]).toEqual(want));
});

describe("placing a segment", () => {
  it.each([
    ["early: scheduled at its time", 9_000, "schedule", 10_000],
    ["at its time: now", 10_000, "now", 10_000],
    ["200 ms late: plays now from the arrival", 10_200, "now", 10_200],
    ["300 ms late inside its slot: text only", 10_300, "text", 10_000],
    ["after its slot: dropped", 12_000, "drop", null],
  ] as const)("%s", (_n, picture, kind, start) => {
    const t = setup();
    expect(t.s.add(seg(), picture)).toBe(kind);
    expect(t.s.size).toBe(kind === "drop" ? 0 : 1);
    if (start === null) return;
    const line = t.s.tick(start, false, false).line;
    expect(line).toEqual({ text: "Hello there", dubbed: kind !== "text" });
  });

  it("a line without translated text shows its source text; one without sound is a subtitle", () => {
    const t = setup();
    t.s.add(seg({ text: "", has_audio: false, pcm: null }), 0);
    expect(t.s.tick(10_500, true, false)).toEqual({ ducked: false, line: { text: "Hallo", dubbed: false } });
    expect(t.ctx.sources).toHaveLength(0);
  });

  it("generations: 3 after a seek to 4 is ignored; 5 drops every line of 4", () => {
    const t = setup();
    t.s.clear(4);
    expect(t.s.add(seg({ gen: 3 }), 0)).toBe("old");
    expect(t.s.add(seg({ gen: 4, id: "a" }), 0)).toBe("schedule");
    expect(t.s.add(seg({ gen: 4, id: "b", play_at_ms: 20_000 }), 0)).toBe("schedule");
    expect(t.s.size).toBe(2);
    expect(t.s.add(seg({ gen: 5, id: "c", play_at_ms: 30_000 }), 0)).toBe("schedule");
    expect(t.s.size).toBe(1);
    expect(t.s.add(seg({ gen: 4 }), 0)).toBe("old");
    t.s.restart();
    expect(t.s.add(seg({ gen: 0 }), 0)).toBe("schedule");
  });

  it("the line ends with its slot or its sound, whichever is later", () => {
    const t = setup();
    t.s.add(seg({ duration_ms: 500 }), 0);
    expect(t.s.tick(10_900, false, false).line).not.toBeNull();
    expect(t.s.tick(11_000, false, false).line).toBeNull();
  });
});

describe("the tick", () => {
  it("puts a sound on the audio clock at most 1.2 s ahead and ducks 80 ms before it", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.wake();
    expect(t.s.tick(8_700, true, false).ducked).toBe(false);
    expect(t.ctx.sources).toHaveLength(0);
    expect(t.s.tick(8_800, true, false).ducked).toBe(false);
    expect(t.ctx.sources).toHaveLength(1);
    expect(t.ctx.sources[0].when).toBeCloseTo(100 + 1.2, 9);
    expect(t.ctx.sources[0].offset).toBe(0);
    // The audio clock moves with the picture.
    t.ctx.currentTime += 1.119;
    expect(t.s.tick(9_919, true, false).ducked).toBe(false);
    t.ctx.currentTime += 0.001;
    expect(t.s.tick(9_920, true, false).ducked).toBe(true);
    expect(t.ctx.sources).toHaveLength(1);
    expect(t.starts).toEqual([["s1", 8_800, 0]]);
  });

  it("pausing inside a dubbed line stops its sound; playing again resumes at the matching offset", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.wake();
    t.s.tick(10_000, true, false);
    expect(t.ctx.sources[0].offset).toBe(0);
    t.s.tick(10_400, false, false);
    expect(t.ctx.sources[0].stopped).toBe(true);
    expect(t.s.tick(10_400, false, false).ducked).toBe(false);
    t.s.tick(10_400, true, false);
    expect(t.ctx.sources).toHaveLength(2);
    expect(t.ctx.sources[1].offset).toBeCloseTo(0.4, 9);
    expect(t.ctx.sources[1].when).toBe(100);
    expect(t.starts[1]).toEqual(["s1", 10_400, 400]);
  });

  it("a context that does not run starts no sound and ducks nothing; once it runs the line starts at its offset", () => {
    const t = setup();
    t.ctx.state = "suspended";
    t.s.add(seg(), 0);
    t.s.wake();
    expect(t.s.tick(10_000, true, false)).toEqual({ ducked: false, line: { text: "Hello there", dubbed: true } });
    expect(t.s.tick(10_300, true, false).ducked).toBe(false);
    expect(t.ctx.sources).toHaveLength(0);
    t.ctx.state = "running";
    expect(t.s.tick(10_300, true, false).ducked).toBe(true);
    expect(t.ctx.sources).toHaveLength(1);
    expect(t.ctx.sources[0].offset).toBeCloseTo(0.3, 9);
  });

  it("a context that stops while a line sounds: the sound stops, the duck ends, and it resumes at the offset", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.wake();
    expect(t.s.tick(10_000, true, false).ducked).toBe(true);
    t.ctx.state = "suspended";
    expect(t.s.tick(10_200, true, false).ducked).toBe(false);
    expect(t.ctx.sources[0].stopped).toBe(true);
    t.ctx.state = "running";
    t.ctx.currentTime += 0.5;
    expect(t.s.tick(10_500, true, false).ducked).toBe(true);
    expect(t.ctx.sources).toHaveLength(2);
    expect(t.ctx.sources[1].offset).toBeCloseTo(0.5, 9);
  });

  it("an audio clock that stands still while the picture moves: the sound stops, the duck ends, and it starts again at the offset once the clock moves", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.wake();
    expect(t.s.tick(10_000, true, false).ducked).toBe(true);
    // The picture moves on, the audio clock stays at 100 s: within
    // CLOCK_STALL_MS that is the clock's own coarseness, and the sound goes on.
    expect(t.s.tick(10_000 + CLOCK_STALL_MS - 20, true, false).ducked).toBe(true);
    expect(t.ctx.sources[0].stopped).toBe(false);
    // Past it the clock has stopped: what it holds would come late.
    expect(t.s.tick(10_000 + CLOCK_STALL_MS, true, false).ducked).toBe(false);
    expect(t.ctx.sources[0].stopped).toBe(true);
    expect(t.s.tick(10_500, true, false).ducked).toBe(false);
    expect(t.ctx.sources).toHaveLength(1);
    t.ctx.currentTime = 100.05;
    expect(t.s.tick(10_520, true, false).ducked).toBe(true);
    expect(t.ctx.sources).toHaveLength(2);
    expect(t.ctx.sources[1].when).toBe(100.05);
    expect(t.ctx.sources[1].offset).toBeCloseTo(0.52, 9);
    expect(t.clock).toEqual([
      [true, 10_000 + CLOCK_STALL_MS],
      [false, 10_520],
    ]);
  });

  it.each([
    ["paused", [[10_000, true], [10_000, false], [10_400, false], [10_400, true]]],
    ["a jump back", [[10_000, true], [10_250, true], [9_900, true], [10_150, true]]],
  ] as const)("a clock standing still while the picture does not move on (%s) is not stopped", (_n, ticks) => {
    const t = setup();
    t.s.add(seg({ play_at_ms: 9_500 }), 0);
    t.s.wake();
    for (const [ms, playing] of ticks) t.s.tick(ms, playing, false);
    expect(t.clock).toEqual([]);
    expect(t.ctx.sources[t.ctx.sources.length - 1].stopped).toBe(false);
  });

  it("a sound that ended is not started again; a picture past the sound marks it played", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.add(seg({ id: "s2", play_at_ms: 20_000 }), 0);
    t.s.wake();
    t.s.tick(10_000, true, false);
    t.ctx.sources[0].onended?.();
    t.s.tick(10_100, true, false);
    expect(t.ctx.sources).toHaveLength(1);
    t.s.tick(21_500, true, false);
    expect(t.ctx.sources).toHaveLength(1);
  });

  it("at the video's end a playing sound goes on", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.wake();
    t.s.tick(10_000, true, false);
    expect(t.s.tick(10_300, false, true).ducked).toBe(true);
    expect(t.ctx.sources[0].stopped).toBe(false);
  });

  it("lines older than 2 s are let go; clear stops every sound", () => {
    const t = setup();
    t.s.add(seg(), 0);
    t.s.add(seg({ id: "s2", play_at_ms: 13_000 }), 0);
    t.s.tick(14_000, false, false);
    expect(t.s.size).toBe(2);
    t.s.tick(14_001, false, false);
    expect(t.s.size).toBe(1);
    t.s.wake();
    t.s.tick(13_000, true, false);
    t.s.clear();
    expect(t.ctx.sources[0].stopped).toBe(true);
    expect(t.s.size).toBe(0);
  });

  it("muted: the dub's output is silent from the start", () => {
    const t = setup();
    t.s.setMuted(true);
    t.s.wake();
    expect(t.ctx.outGain.value).toBe(0);
    t.s.setMuted(false);
    expect(t.ctx.outGain.value).toBe(1);
    expect(t.s.state()).toBe("running");
    expect(new DubScheduler(() => null).state()).toBe("none");
  });
});

describe("the video's own volume", () => {
  it("glides to about 0.178 while ducked and back to 1, in 20 % steps", () => {
    let v = 1;
    const steps: number[] = [];
    for (let i = 0; i < 60; i++) steps.push((v = glideVolume(v, DUCK_GAIN)));
    expect(steps[0]).toBeCloseTo(1 - 0.2 * (1 - DUCK_GAIN), 9);
    expect(v).toBe(DUCK_GAIN);
    expect(DUCK_GAIN).toBeCloseTo(0.178, 3);
    for (let i = 0; i < 60; i++) v = glideVolume(v, 1);
    expect(v).toBe(1);
    expect(glideVolume(0.5, 0)).toBe(0.4);
    expect(glideVolume(0.001, 0)).toBe(0);
  });

  const db = (a: number, b: number) => Math.abs(20 * Math.log10(a / b));

  it.each(FADES)("$name: the element gets only audible steps, follows the glide within them, and ends exactly", ({ from, legs }) => {
    const glide = new VolumeGlide(from);
    let element = from;
    let plain = from;
    let ticks = 0;
    let writes = 0;
    for (const { target, ticks: n } of legs) {
      for (let i = 0; i < n; i++) {
        ticks++;
        plain = glideVolume(plain, target);
        const given = glide.step(target);
        // The glide itself is the 20 % step it always was.
        expect(glide.current).toBe(plain);
        if (given !== null) {
          writes++;
          // Every write is the glide's own value: an audible step, or the end.
          expect(given).toBe(plain);
          if (given !== target && element > 0 && given > 0) expect(db(given, element)).toBeGreaterThanOrEqual(AUDIBLE_STEP_DB);
          element = given;
        }
        // What plays never strays from the glide by an audible step.
        if (element > 0 && plain > 0) expect(db(plain, element)).toBeLessThan(AUDIBLE_STEP_DB);
        else expect(element === plain || Math.max(element, plain) < 0.05).toBe(true);
      }
    }
    const last = legs[legs.length - 1];
    if (plain === last.target) expect(element).toBe(last.target);
    expect(writes).toBeLessThan(ticks);
  });

  it("a finished fade and a fade to where the element already is write nothing", () => {
    const glide = new VolumeGlide(1);
    for (let i = 0; i < 60; i++) glide.step(DUCK_GAIN);
    const writes: number[] = [];
    for (let i = 0; i < 20; i++) {
      const w = glide.step(DUCK_GAIN);
      if (w !== null) writes.push(w);
    }
    expect(writes).toEqual([]);
    glide.reset(0.5);
    expect(glide.step(0.5)).toBeNull();
  });
});

