import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { IntroFilm } from "./IntroFilm";
import { AUDIO_START_LIMIT_MS, fetchFilmSound, FilmAudio, START_LEAD_S, SOUND_SECONDS } from "./filmAudio";
import { SOUND_SCHEDULE, TIMELINE, type SoundName } from "./filmTimeline";
import { sounds } from "./media";
import { fakeFilmEnv, FakeFilmContext, noSoundFiles, type ResumeMode } from "../test/fakeFilm";
import { flush, ManualClock } from "../test/mockBridge";

afterEach(() => cleanup());

describe("FilmAudio", () => {
  it("makes each distinct sound once and schedules the whole list on the audio clock", async () => {
    const ctx = new FakeFilmContext("run");
    ctx.currentTime = 2;
    const audio = new FilmAudio(() => ctx, new ManualClock(), undefined, noSoundFiles);
    await audio.load();
    await audio.load();
    expect(ctx.buffersMade).toBe(new Set(SOUND_SCHEDULE.map((s) => s.sound)).size);
    await audio.start();
    expect(ctx.started).toHaveLength(SOUND_SCHEDULE.length);
    ctx.started.forEach((s, i) => {
      expect(s.when).toBeCloseTo(2 + START_LEAD_S + SOUND_SCHEDULE[i].at, 9);
      expect(s.rate).toBe(SOUND_SCHEDULE[i].rate);
      expect(s.gain).toBe(SOUND_SCHEDULE[i].gain);
      expect(s.length).toBe(Math.round(SOUND_SECONDS[SOUND_SCHEDULE[i].sound] * ctx.sampleRate));
    });
    ctx.currentTime = 5;
    expect(audio.now()).toBeCloseTo(3 - START_LEAD_S, 9);
    audio.fadeOut(0.7);
    expect(ctx.master[0].ramps).toEqual([{ to: 0, at: 5.7 }]);
    audio.close();
    expect(ctx.closed).toBe(true);
  });

  it.each([
    ["a refused resume", "fail", 0],
    ["a resume that never settles, after the limit", "hang", AUDIO_START_LIMIT_MS],
  ] as [string, ResumeMode, number][])("%s needs a click and schedules nothing", async (_n, mode, wait) => {
    const ctx = new FakeFilmContext(mode);
    const clock = new ManualClock();
    const audio = new FilmAudio(() => ctx, clock, undefined, noSoundFiles);
    let failed: unknown = null;
    const started = audio.start().catch((e) => (failed = e));
    await flush();
    if (wait) {
      clock.advance(wait - 1);
      await flush();
      expect(failed).toBeNull();
      clock.advance(1);
    }
    await started;
    expect(String(failed)).toContain("needs a click");
    expect(ctx.started).toHaveLength(0);
  });

  it("takes each sound from its file once; the key click and files that fail are drawn in the page", async () => {
    const ctx = new FakeFilmContext("run");
    // A file's first byte names it in the fake decoder; 0 is not audio.
    const files: Partial<Record<SoundName, number>> = { startup: 1, ding: 2, confirm: 3, message: 0, click: 5, achievement: 7 };
    const asked: SoundName[] = [];
    const fetchSound = async (name: SoundName) => {
      asked.push(name);
      if (name === "typing") throw new Error("404");
      const first = files[name];
      return first === undefined ? null : new Uint8Array([first]).buffer;
    };
    const audio = new FilmAudio(() => ctx, new ManualClock(), undefined, fetchSound);
    await audio.load();
    await audio.load();
    expect([...asked].sort()).toEqual([...new Set(SOUND_SCHEDULE.map((s) => s.sound))].sort());
    expect([...ctx.decoded].sort()).toEqual([1, 2, 3, 5, 7]);
    await audio.start();
    const lengths = new Map(ctx.started.map((s, i) => [SOUND_SCHEDULE[i].sound, s.length]));
    expect(Object.fromEntries(["startup", "ding", "confirm", "click", "achievement"].map((n) => [n, lengths.get(n as SoundName)]))).toEqual({
      startup: 1001,
      ding: 1002,
      confirm: 1003,
      click: 1005,
      achievement: 1007,
    });
    // No file (the key click), not audio, not found: drawn here, each once.
    for (const name of ["key", "message", "typing"] as SoundName[])
      expect(lengths.get(name)).toBe(Math.round(SOUND_SECONDS[name] * ctx.sampleRate));
    expect(ctx.buffersMade).toBe(3);
  });

  it("fetches the pages' own files: none for the key click, a failed answer is an error", async () => {
    const fetch = vi.fn(async (url: string) =>
      url === sounds.ding ? { ok: true, status: 200, arrayBuffer: async () => new Uint8Array([9]).buffer } : { ok: false, status: 404 },
    );
    vi.stubGlobal("fetch", fetch);
    try {
      expect(await fetchFilmSound("key")).toBeNull();
      expect(new Uint8Array((await fetchFilmSound("ding"))!)).toEqual(new Uint8Array([9]));
      await expect(fetchFilmSound("confirm")).rejects.toThrow("404");
      expect(fetch.mock.calls.map((c) => c[0])).toEqual([sounds.ding, sounds.confirm]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("without sound the clock is the page's", () => {
    let page = 10;
    const audio = new FilmAudio(() => null, new ManualClock(), () => page);
    audio.startSilent();
    page = 12.5;
    expect(audio.now()).toBe(2.5);
    expect(() => audio.fadeOut(0.7)).not.toThrow();
  });
});

function mount(o: { reduced?: boolean; mode?: ResumeMode; lang?: string } = {}) {
  const clock = new ManualClock();
  const { env, frames, contexts } = fakeFilmEnv({ reduced: o.reduced, modes: [o.mode ?? "run"] });
  let done = 0;
  render(() => <IntroFilm lang={o.lang ?? "en"} overlay onDone={() => (done += 1)} clock={clock} env={env} />);
  return { clock, frames, contexts, done: () => done, phase: () => screen.getByTestId("film").dataset.phase };
}

describe("IntroFilm", () => {
  it("with reduced motion: the end card at once, no audio at all", async () => {
    const t = mount({ reduced: true, lang: "ar" });
    await flush();
    expect(t.phase()).toBe("playing");
    expect(t.contexts).toHaveLength(0);
    expect(screen.getByTestId("fm-headline").getAttribute("dir")).toBe("rtl");
    expect(screen.queryByText("Skip")).toBeNull();
    fireEvent.click(screen.getByText("Get started"));
    t.clock.advance(600);
    expect(t.done()).toBe(1);
  });

  it("plays on the audio clock, one frame loop that stops at the end and leaves the last frame", async () => {
    const t = mount();
    await flush();
    await flush();
    expect(t.phase()).toBe("playing");
    const ctx = t.contexts[0];
    ctx.currentTime = START_LEAD_S + 5;
    t.frames.step();
    expect(screen.getByTestId("fm-hello").textContent).not.toBe("");
    expect(screen.getByTestId("fm-hello").style.visibility).toBe("inherit");
    // Scenes to come are built already, hidden.
    expect(screen.getByTestId("fm-end").style.visibility).toBe("hidden");
    expect(t.frames.pending).toBe(1);
    // Enter before the button shows does nothing.
    fireEvent.keyDown(window, { key: "Enter" });
    t.clock.advance(600);
    expect(t.done()).toBe(0);
    ctx.currentTime = START_LEAD_S + TIMELINE.done + 3;
    t.frames.step();
    expect(t.frames.pending).toBe(0);
    expect(screen.getByTestId("fm-end").style.visibility).toBe("inherit");
    expect(screen.getByTestId("fm-hello").style.visibility).toBe("hidden");
    fireEvent.keyDown(window, { key: "Enter" });
    fireEvent.keyDown(window, { key: "Escape" });
    t.clock.advance(599);
    expect(t.done()).toBe(0);
    t.clock.advance(1);
    expect(t.done()).toBe(1);
    expect(ctx.master[0].ramps).toHaveLength(1);
  });

  it("sound refused: waits for a click; a click that starts the sound plays", async () => {
    const t = mount({ mode: "fail" });
    await flush();
    await flush();
    expect(t.phase()).toBe("waiting");
    expect(screen.getByText("Click anywhere to begin, sound on")).toBeTruthy();
    t.contexts[0].mode = "run";
    fireEvent.click(screen.getByTestId("film"));
    await flush();
    await flush();
    expect(t.phase()).toBe("playing");
    expect(t.contexts).toHaveLength(1);
    expect(t.contexts[0].started.length).toBe(SOUND_SCHEDULE.length);
  });

  it("a click that cannot start the sound either plays silently on the page's clock", async () => {
    const t = mount({ mode: "fail" });
    await flush();
    await flush();
    fireEvent.click(screen.getByTestId("film"));
    await flush();
    await flush();
    expect(t.phase()).toBe("playing");
    t.frames.page += TIMELINE.done;
    t.frames.step();
    expect(screen.getByTestId("fm-end").style.visibility).toBe("inherit");
    expect(t.contexts[0].started).toHaveLength(0);
  });

  it("Skip and Escape leave from waiting, once", async () => {
    const t = mount({ mode: "fail" });
    await flush();
    await flush();
    fireEvent.click(screen.getByText("Skip"));
    fireEvent.keyDown(window, { key: "Escape" });
    t.clock.advance(600);
    expect(t.done()).toBe(1);
    expect(screen.getByTestId("film").classList.contains("out")).toBe(true);
    expect(t.phase()).toBe("waiting");
  });

  it("unmounting closes the audio context and stops the frames", async () => {
    const t = mount();
    await flush();
    await flush();
    cleanup();
    expect(t.contexts[0].closed).toBe(true);
    expect(t.frames.pending).toBe(0);
  });
});
