import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import {
  END_MARGIN_S,
  formatTime,
  parseScript,
  PlayerPage,
  ringFill,
  STALL_MS,
  STALL_NUDGE_S,
  STALL_WAIT_MS,
  statusNotice,
  waitLine,
  type DubStatus,
} from "./PlayerPage";
import { AUDIBLE_STEP_DB, DUCK_GAIN } from "./dubScheduler";
import { flush, ManualClock, MockBridge } from "../../test/mockBridge";
import { FakeAudioContext } from "../../test/fakeAudio";

afterEach(() => {
  cleanup();
  delete (window as { __omviVideoSoundRoute?: string }).__omviVideoSoundRoute;
});

/** Asks the page for the gain route of the video's sound, as a page script would. */
const askGainRoute = () => ((window as { __omviVideoSoundRoute?: string }).__omviVideoSoundRoute = "gain");

const status = (o: Partial<DubStatus> = {}): DubStatus => ({
  phase: "live",
  hold: false,
  gen: 0,
  delay_ms: 12000,
  lead_ms: 12000,
  message: null,
  retry: false,
  ...o,
});

describe("texts", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [70.4, "1:10"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [Number.NaN, "0:00"],
  ])("%s s is %s", (s, want) => expect(formatTime(s)).toBe(want));

  it.each([
    ["preparing 7400 of 12000 ms", status({ phase: "preparing", lead_ms: 7400 }), "The video starts in 5 s", 0.62],
    ["preparing, lead past the delay", status({ phase: "preparing", lead_ms: 13000 }), "The video starts in 1 s", 1],
    ["preparing without a delay", status({ phase: "preparing", delay_ms: 0, lead_ms: 0 }), "The video starts in 1 s", 0],
    ["reconnecting", status({ phase: "reconnecting" }), "The connection to the dubbing service dropped", 0.25],
    ["connecting", status({ phase: "connecting" }), "Connecting to the dubbing service", 0.25],
  ])("waiting: %s", (_n, s, line, fill) => {
    expect(waitLine(s)).toBe(line);
    expect(ringFill(s)).toBeCloseTo(fill, 2);
  });

  it.each([
    ["sign in", status({ phase: "unavailable", message: "Sign in to Omvi to dub videos" }), { text: "Sign in to Omvi to dub videos", action: "signin" }],
    ["retry", status({ phase: "unavailable", message: "Lost", retry: true }), { text: "Lost", action: "retry" }],
    ["no action", status({ phase: "unavailable", message: "Out of minutes" }), { text: "Out of minutes", action: null }],
    ["no message", status({ phase: "unavailable" }), null],
    ["not unavailable", status({ message: "x" }), null],
  ])("notice: %s", (_n, s, want) => expect(statusNotice(s)).toEqual(want));

  it("the script: actions at seconds; malformed items left out", () => {
    expect(parseScript("pause@2, seek:10@3.5,lang:de@4,bad,x@-1,@3,subs:on@0")).toEqual([
      { action: "pause", at: 2 },
      { action: "seek:10", at: 3.5 },
      { action: "lang:de", at: 4 },
      { action: "subs:on", at: 0 },
    ]);
  });
});

/** Makes the page's video element scriptable: time, paused, ready state, duration. */
function drive(el: HTMLVideoElement, o: { refuse?: string } = {}) {
  const v = { time: 0, paused: true, ended: false, ready: 4, duration: 60, volume: 1, writes: [] as number[], loads: 0 };
  Object.defineProperties(el, {
    currentTime: { get: () => v.time, set: (x: number) => (v.time = x), configurable: true },
    paused: { get: () => v.paused, configurable: true },
    ended: { get: () => v.ended, configurable: true },
    seeking: { get: () => false, configurable: true },
    readyState: { get: () => v.ready, configurable: true },
    duration: { get: () => v.duration, configurable: true },
    volume: {
      get: () => v.volume,
      set: (x: number) => {
        v.volume = x;
        v.writes.push(x);
      },
      configurable: true,
    },
    videoWidth: { get: () => 640, configurable: true },
    videoHeight: { get: () => 360, configurable: true },
    // Loading starts over at 0, paused, without a "pause" event; the head is
    // read at once.
    load: {
      value: () => {
        v.loads += 1;
        v.time = 0;
        v.paused = true;
        el.dispatchEvent(new Event("loadedmetadata"));
      },
      configurable: true,
    },
    play: {
      value: () => {
        if (o.refuse) {
          const e = new Error("no gesture");
          e.name = o.refuse;
          return Promise.reject(e);
        }
        if (v.paused) {
          v.paused = false;
          el.dispatchEvent(new Event("play"));
        }
        return Promise.resolve();
      },
      configurable: true,
    },
    pause: {
      value: () => {
        if (!v.paused) {
          v.paused = true;
          el.dispatchEvent(new Event("pause"));
        }
      },
      configurable: true,
    },
  });
  return v;
}

async function setup(
  o: { media?: unknown; refuse?: string; start?: (a: Record<string, unknown>) => unknown; ctx?: FakeAudioContext; gain?: boolean } = {},
) {
  if (o.gain) askGainRoute();
  const host = new MockBridge()
    .answer("dub_media", o.media ?? null)
    .answer("dub_start", o.start ?? null)
    .answer("dub_seek", 4)
    .answer("dub_language", 6)
    .answer("dub_enable", 5);
  const clock = new ManualClock();
  const ctx = o.ctx ?? new FakeAudioContext();
  render(() => <PlayerPage host={host} clock={clock} makeContext={() => ctx} />);
  const el = screen.getByTestId("pl-video") as HTMLVideoElement;
  const v = drive(el, { refuse: o.refuse });
  await flush();
  const channel = () => host.channels[host.channels.length - 1];
  // Statuses go out as the job sends them, tagged by type.
  const send = (m: unknown) => {
    const tagged = m && typeof m === "object" && !("type" in m) ? { type: "status", ...m } : m;
    channel().onmessage(tagged);
  };
  return { host, clock, v, el, send, channel, ctx };
}

const media = { path: "/v/talk.webm", name: "talk.webm", muted: false };

describe("player page", () => {
  it("a video from the event holds for the dub, then plays at the first status without hold", async () => {
    const t = await setup();
    t.host.fire("player://media", media);
    await flush();
    expect(t.el.getAttribute("src")).toBe("http://127.0.0.1:8123/token/%2Fv%2Ftalk.webm");
    expect(t.host.commands("dub_start")).toEqual([
      { path: "/v/talk.webm", target: "en", source: null, translationUrl: null, events: t.channel() },
    ]);
    expect(t.host.commands("player_fit")).toEqual([{ width: 640, height: 360 }]);
    t.send(status({ phase: "preparing", hold: true, lead_ms: 7400 }));
    await flush();
    expect(screen.getByTestId("pl-wait").textContent).toContain("Preparing the dub");
    expect(screen.getByTestId("pl-wait").textContent).toContain("The video starts in 5 s");
    expect(screen.getByTestId("pl-wait").querySelector(".pl-ring-arc")!.getAttribute("data-fill")).toBe("0.62");
    expect(t.v.paused).toBe(true);
    t.send(status({ phase: "live", hold: false }));
    await flush();
    expect(t.v.paused).toBe(false);
    expect(screen.queryByTestId("pl-wait")).toBeNull();
  });

  it("dub_media's answer counts only when no event came first", async () => {
    const t = await setup({ media });
    expect(t.host.commands("dub_start")).toHaveLength(1);
    t.host.fire("player://media", { ...media, path: "/v/other.webm", name: "other" });
    await flush();
    expect(t.host.commands("dub_start").map((a) => a.path)).toEqual(["/v/talk.webm", "/v/other.webm"]);
    // A message on the older start's channel changes nothing.
    t.host.channels[0].onmessage({ type: "status", ...status({ phase: "unavailable", message: "Old", retry: true }) });
    expect(screen.queryByTestId("pl-notice")).toBeNull();
  });

  it("dub_picture every 250 ms while playing", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    const before = t.host.commands("dub_picture").length;
    t.v.time = 3.21;
    // The 20 ms tick reports once 250 ms have passed: every 260 ms.
    t.clock.advance(1040);
    const sent = t.host.commands("dub_picture").slice(before);
    expect(sent.length).toBe(4);
    expect(sent[sent.length - 1]).toEqual({ positionMs: 3210, moving: true, wants: true });
  });

  it("a start that fails signed out shows Sign in, plays without the dub, and Sign in opens the Settings", async () => {
    const t = await setup({
      media,
      start: () => {
        throw new Error("signed_out");
      },
    });
    await flush();
    expect(screen.getByTestId("pl-notice").textContent).toContain("Sign in to Omvi to dub videos");
    expect(t.v.paused).toBe(false);
    expect(screen.getByTestId("pl-dub-switch").getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByText("Sign in"));
    await flush();
    expect(t.host.commands("show_app")).toHaveLength(1);
    expect(t.host.emits("app://settings")).toEqual([null]);
  });

  it("a failed dub_enable while switching on starts a new dub", async () => {
    const t = await setup({ media });
    t.send({ type: "stopped" });
    await flush();
    t.host.fail("dub_enable", "no job");
    fireEvent.click(screen.getByTestId("pl-dub-switch"));
    await flush();
    expect(t.host.commands("dub_enable")).toEqual([{ on: true }]);
    expect(t.host.commands("dub_start")).toHaveLength(2);
  });

  it("dragging the slider sends no picture until release; release sends dub_seek at once", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    const seek = document.querySelector(".pl-seek") as HTMLInputElement;
    fireEvent.pointerDown(seek);
    const before = t.host.commands("dub_picture").length;
    seek.value = "20";
    fireEvent.input(seek);
    t.clock.advance(1000);
    expect(t.host.commands("dub_picture").length).toBe(before);
    expect(t.host.commands("dub_seek")).toEqual([]);
    fireEvent.pointerUp(seek);
    await flush();
    expect(t.host.commands("dub_seek")).toEqual([{ positionMs: 20000 }]);
    expect(t.host.commands("dub_picture").length).toBeGreaterThan(before);
  });

  it("arrow keys: one dub_seek 350 ms after the last press, the time kept inside the video", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    t.v.time = 2;
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(t.v.time).toBe(0);
    t.clock.advance(300);
    fireEvent.keyDown(window, { key: "ArrowRight" });
    fireEvent.keyDown(window, { key: "ArrowRight" });
    t.clock.advance(349);
    expect(t.host.commands("dub_seek")).toEqual([]);
    t.clock.advance(1);
    await flush();
    expect(t.host.commands("dub_seek")).toEqual([{ positionMs: 10000 }]);
  });

  // The video is 60 s long. A seek to the end itself ends the video (seen in
  // WebKitGTK: a jump that landed at 8.008 s of an 8.008 s video).
  it.each([
    ["ahead, far from the end: 5 s on", 10, "ArrowRight", 15],
    ["ahead, near the end: half a second before it", 57, "ArrowRight", 60 - END_MARGIN_S],
    ["ahead, closer than that: stays put", 59.8, "ArrowRight", 59.8],
    ["back, near the start: to the start", 3, "ArrowLeft", 0],
    ["back, at the end: 5 s back", 60, "ArrowLeft", 55],
  ])("an arrow jump %s", async (_n, from, key, to) => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    t.v.time = from;
    fireEvent.keyDown(window, { key });
    expect(t.v.time).toBeCloseTo(to, 9);
    t.clock.advance(350);
    await flush();
    expect(t.host.commands("dub_seek")).toEqual(to === from ? [] : [{ positionMs: Math.round(to * 1000) }]);
  });

  it("Space pauses and plays", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    expect(t.v.paused).toBe(false);
    fireEvent.keyDown(window, { key: " ", code: "Space" });
    expect(t.v.paused).toBe(true);
    expect(screen.getByLabelText("Play")).toBeTruthy();
    fireEvent.keyDown(window, { key: " ", code: "Space" });
    expect(t.v.paused).toBe(false);
  });

  it("the controls hide 2.6 s after the last movement while playing, never while held", async () => {
    const t = await setup({ media });
    const page = screen.getByTestId("player");
    t.clock.advance(5000);
    expect(page.classList.contains("idle")).toBe(false);
    t.send(status());
    await flush();
    fireEvent.mouseMove(page);
    t.clock.advance(2500);
    expect(page.classList.contains("idle")).toBe(false);
    t.clock.advance(200);
    expect(page.classList.contains("idle")).toBe(true);
    fireEvent.mouseMove(page);
    expect(page.classList.contains("idle")).toBe(false);
  });

  // WebKitGTK after a seek on a busy machine: not paused, enough data,
  // "playing" fired, and the time never moves again.
  it.each([
    ["playing with its time standing still: one seek 1 ms on", (_t: Awaited<ReturnType<typeof setup>>) => {}, true],
    ["playing and moving", (t: Awaited<ReturnType<typeof setup>>) => (t.v.time += 0.1), false],
    ["paused by the viewer", (t: Awaited<ReturnType<typeof setup>>) => !t.v.paused && fireEvent.keyDown(window, { key: " ", code: "Space" }), false],
    ["held for the dub", (t: Awaited<ReturnType<typeof setup>>) => t.send(status({ phase: "preparing", hold: true })), false],
    ["waiting for data", (t: Awaited<ReturnType<typeof setup>>) => (t.v.ready = 2), false],
    ["at its end", (t: Awaited<ReturnType<typeof setup>>) => (t.v.ended = true), false],
  ])("a video %s", async (_n, each, restarts) => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    expect(t.v.paused).toBe(false);
    t.v.time = 5.525;
    t.clock.advance(20);
    for (let waited = 20; waited < STALL_MS; waited += 100) {
      each(t);
      t.clock.advance(100);
    }
    const before = t.v.time;
    each(t);
    t.clock.advance(40);
    const notes = t.host.commands("dub_note").map((a) => a.line as string);
    if (restarts) {
      expect(t.v.time).toBeCloseTo(5.525 + STALL_NUDGE_S, 6);
      expect(notes).toContain("stood still at 5525 for 1500 ms while playing: seeking on");
      // Still standing: once more after twice as long, not at every tick.
      t.clock.advance(2 * STALL_MS - 100);
      expect(t.v.time).toBeCloseTo(5.525 + STALL_NUDGE_S, 6);
      t.clock.advance(100);
      expect(t.v.time).toBeCloseTo(5.525 + 2 * STALL_NUDGE_S, 6);
      // Moving again: the next restart waits the first limit.
      t.v.time = 6;
      t.clock.advance(20);
      t.clock.advance(STALL_MS);
      expect(t.v.time).toBeCloseTo(6 + STALL_NUDGE_S, 6);
    } else {
      expect(t.v.time).toBeGreaterThanOrEqual(before);
      expect(t.v.time - before).not.toBeCloseTo(STALL_NUDGE_S, 6);
      expect(notes.filter((l) => l.startsWith("stood still"))).toEqual([]);
    }
  });

  // WebKitGTK after a seek on a busy machine, the other way: waiting for data
  // that never comes (the whole file was read long before). Only loading it
  // again helps; a video still reading its head is left to it.
  it.each([
    ["waiting for data: loaded again where it stood", 2, true, false],
    ["waiting for data after a seek on did not start it: loaded again as soon", 2, true, true],
    ["still reading its head: left alone", 1, false, false],
  ])("a playing video %s", async (_n, ready, reloads, soughtOn) => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    expect(t.v.paused).toBe(false);
    const loads = t.v.loads;
    t.v.time = 5.525;
    t.clock.advance(20);
    if (soughtOn) {
      t.clock.advance(STALL_MS);
      expect(t.v.time).toBeCloseTo(5.525 + STALL_NUDGE_S, 6);
      t.v.time = 5.525;
    }
    t.v.ready = ready;
    t.clock.advance(20);
    for (let waited = 0; waited < STALL_WAIT_MS - 100; waited += 100) t.clock.advance(100);
    expect(t.v.loads).toBe(loads);
    t.clock.advance(200);
    const notes = () => t.host.commands("dub_note").map((a) => a.line as string);
    if (!reloads) {
      t.clock.advance(4 * STALL_WAIT_MS);
      expect(t.v.loads).toBe(loads);
      expect(notes().filter((l) => l.startsWith("stood still"))).toEqual([]);
      return;
    }
    expect(t.v.loads).toBe(loads + 1);
    expect(t.v.time).toBeCloseTo(5.525, 6);
    expect(t.v.paused).toBe(false);
    expect(notes()).toContain("stood still at 5525 for 6000 ms waiting for data: loading it again");
    // WebKit forgot where it should start: sought there once it plays.
    t.v.time = 0.004;
    t.el.dispatchEvent(new Event("playing"));
    expect(t.v.time).toBeCloseTo(5.525, 6);
    expect(notes()).toContain("loaded again at 4, not 5525: seeking there");
    // Still waiting: again after twice as long; once it moves, no more.
    t.clock.advance(2 * STALL_WAIT_MS - 300);
    expect(t.v.loads).toBe(loads + 1);
    t.clock.advance(400);
    expect(t.v.loads).toBe(loads + 2);
    expect(t.v.time).toBeCloseTo(5.525, 6);
    t.v.ready = 4;
    for (let i = 0; i < 200; i++) {
      t.v.time += 0.02;
      t.clock.advance(20);
    }
    expect(t.v.loads).toBe(loads + 2);
  });

  it("a refused play leaves the video paused with the Play button", async () => {
    const t = await setup({ media, refuse: "NotAllowedError" });
    t.send(status());
    await flush();
    expect(screen.getByLabelText("Play")).toBeTruthy();
    expect(t.host.commands("dub_note").map((a) => a.line)).toContain("play refused: NotAllowedError");
  });

  // A pause for the dub, or the video loaded again, before a play started
  // ends that play with "AbortError": the viewer still wants it to play.
  it("an interrupted play is no refusal", async () => {
    const t = await setup({ media, refuse: "AbortError" });
    t.send(status());
    await flush();
    expect(screen.getByLabelText("Pause")).toBeTruthy();
    const notes = t.host.commands("dub_note").map((a) => a.line as string);
    expect(notes.filter((l) => l.startsWith("play refused"))).toEqual([]);
    expect(notes).toContain("play interrupted: AbortError");
  });

  it("muted media keeps the video's own sound silent", async () => {
    const t = await setup({ media: { ...media, muted: true } });
    t.send(status());
    await flush();
    for (let i = 0; i < 20; i++) {
      t.clock.advance(20);
      expect(t.v.volume).toBe(0);
    }
  });

  it("a dubbed line ducks the video's own sound with audible steps only, exactly to 0.178 and back to 1", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    t.v.time = 1;
    // One second of sound (1000 samples at 1 kHz) from picture 1.5 s.
    const pcm = btoa("\0".repeat(2000));
    t.send({ type: "segment", gen: 0, id: "a", play_at_ms: 1500, duration_ms: 1000, has_audio: true, pcm, rate: 1000, text: "Hello" });
    const at = t.v.writes.length;
    const step = () => {
      t.v.time += 0.02;
      t.ctx.currentTime += 0.02;
      t.clock.advance(20);
    };
    while (t.v.time < 2.5) step();
    const down = t.v.writes.slice(at);
    // The sound ends with its line; the video's sound comes back.
    expect(t.ctx.sources).toHaveLength(1);
    t.ctx.sources[0].onended?.();
    const up = t.v.writes.length;
    for (let i = 0; i < 75; i++) step();
    const back = t.v.writes.slice(up);
    for (const [fade, target] of [
      [down, DUCK_GAIN],
      [back, 1],
    ] as const) {
      expect(fade[fade.length - 1]).toBe(target);
      expect(fade.length).toBeGreaterThan(3);
      // Each write before the end is a step a listener hears.
      for (let i = 1; i < fade.length - 1; i++)
        expect(Math.abs(20 * Math.log10(fade[i] / fade[i - 1]))).toBeGreaterThanOrEqual(AUDIBLE_STEP_DB);
    }
    // A fade takes some 27 ticks of 20 ms; far fewer writes reach the element.
    expect(down.length).toBeLessThan(20);
    expect(back.length).toBeLessThan(15);
    // At rest nothing is written.
    const rest = t.v.writes.length;
    for (let i = 0; i < 20; i++) step();
    expect(t.v.writes.length).toBe(rest);
  });

  describe("the video's own sound: the element's volume, the audio context's gain only when asked", () => {
    const pcm = btoa("\0".repeat(2000));
    // One second of sound from picture 1.5 s; the ticks run until 2.5 s, the
    // sound ends, and 1.5 s more of ticks. The context's clock moves with the page's.
    const duckAndBack = (t: Awaited<ReturnType<typeof setup>>, during: () => void = () => {}) => {
      t.v.time = 1;
      t.send({ type: "segment", gen: 0, id: "a", play_at_ms: 1500, duration_ms: 1000, has_audio: true, pcm, rate: 1000, text: "Hello" });
      const step = () => {
        t.v.time += 0.02;
        t.ctx.currentTime += 0.02;
        t.clock.advance(20);
      };
      while (t.v.time < 2.5) {
        step();
        if (Math.abs(t.v.time - 1.8) < 0.01) during();
      }
      const ducked = t.ctx.mediaGain?.at(t.ctx.currentTime) ?? null;
      t.ctx.sources[0]?.onended?.();
      for (let i = 0; i < 75; i++) step();
      return { ducked, back: t.ctx.mediaGain?.at(t.ctx.currentTime) ?? null };
    };

    it("by default the element's volume, though the context runs and could take the video: the line ducks it and gives it back", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ routable: true }) });
      t.send(status());
      await flush();
      const { ducked, back } = duckAndBack(t);
      expect(t.el.dataset.sound).toBe("element");
      expect(t.ctx.routed).toEqual([]);
      expect(t.ctx.sources).toHaveLength(1);
      expect([ducked, back]).toEqual([null, null]);
      expect(t.v.writes).toContain(DUCK_GAIN);
      expect(t.v.writes[t.v.writes.length - 1]).toBe(1);
      expect(t.host.commands("dub_note").map((a) => a.line)).not.toContain("video sound through the audio context");
    });

    it("asked for after the video arrived: the gain route from the next play", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ routable: true }) });
      expect(t.el.dataset.sound).toBe("element");
      askGainRoute();
      t.send(status());
      await flush();
      expect(t.v.paused).toBe(false);
      expect(t.el.dataset.sound).toBe("gain");
      expect(t.ctx.routed).toEqual([t.el]);
    });

    it("a running context: a dubbed line ducks the gain exactly to 0.178 and back, and the element's volume is never written", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ routable: true }), gain: true });
      expect(t.el.dataset.sound).toBe("gain");
      expect(t.ctx.routed).toEqual([t.el]);
      t.send(status());
      await flush();
      const { ducked, back } = duckAndBack(t);
      expect(ducked).toBe(DUCK_GAIN);
      expect(back).toBe(1);
      expect(t.v.writes).toEqual([]);
      expect(t.host.commands("dub_note").map((a) => a.line)).toContain("video sound through the audio context");
    });

    it("muted media: the gain is silent from the start", async () => {
      const t = await setup({ media: { ...media, muted: true }, ctx: new FakeAudioContext({ routable: true }), gain: true });
      t.send(status());
      await flush();
      expect(t.ctx.mediaGain?.at(0)).toBe(0);
      expect(duckAndBack(t).back).toBe(0);
    });

    it("a context that runs only later: no dub and no duck until then; from then on the line at its offset and the gain", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ state: "suspended", routable: true }), gain: true });
      t.send(status());
      await flush();
      expect(t.el.dataset.sound).toBe("element");
      expect(t.ctx.resumed).toBeGreaterThan(0);
      let before = -1;
      const { ducked, back } = duckAndBack(t, () => {
        // Halfway through the line: nothing sounded, nothing ducked. The context runs.
        expect(t.ctx.sources).toHaveLength(0);
        before = t.v.writes.length;
        t.ctx.become("running");
      });
      expect(before).toBe(0);
      expect(t.el.dataset.sound).toBe("gain");
      expect(t.ctx.sources).toHaveLength(1);
      expect(ducked).toBe(DUCK_GAIN);
      expect(back).toBe(1);
      expect(t.v.writes).toEqual([]);
    });

    it("a context that never runs: the dub cannot sound, so the video's own sound is never ducked", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ state: "suspended", routable: true }), gain: true });
      t.send(status());
      await flush();
      duckAndBack(t);
      expect(t.el.dataset.sound).toBe("element");
      expect(t.ctx.routed).toEqual([]);
      expect(t.ctx.sources).toEqual([]);
      expect(t.v.writes).toEqual([]);
    });

    it("a routed context that stops is asked to run again", async () => {
      const t = await setup({ media, ctx: new FakeAudioContext({ routable: true }), gain: true });
      t.send(status());
      await flush();
      const resumed = t.ctx.resumed;
      t.ctx.become("suspended");
      expect(t.ctx.resumed).toBe(resumed + 1);
      t.ctx.become("running");
      expect(t.ctx.resumed).toBe(resumed + 1);
    });

    it("the video asks for its file with CORS, so that its sound may feed the context", async () => {
      await setup();
      expect((screen.getByTestId("pl-video") as HTMLVideoElement).getAttribute("crossorigin")).toBe("anonymous");
    });
  });

  // WebKitGTK moves a playing video's time on, and plays its sound, while it
  // still reports too little data to play (ready state 2). The picture's
  // sound is heard then, so the dubbed line follows the picture; a time that
  // stands still or only jumps (a seek landing) is no playing.
  describe("a video whose time moves on plays, whatever ready state WebKit reports", () => {
    const pcm = btoa("\0".repeat(2000));
    type Motion = "moves" | "still" | "jumps";
    const cases: { name: string; ready: number; from: number; motion: Motion; sounds: boolean }[] = [
      { name: "ready state 2, the time moves: the line sounds at its start", ready: 2, from: 1, motion: "moves", sounds: true },
      { name: "ready state 4, the time moves: the line sounds at its start", ready: 4, from: 1, motion: "moves", sounds: true },
      { name: "ready state 2, the time stands inside the line: nothing sounds", ready: 2, from: 1.6, motion: "still", sounds: false },
      { name: "ready state 1, the time jumps into the line (a seek lands): nothing sounds", ready: 1, from: 1, motion: "jumps", sounds: false },
    ];
    it.each(cases)("$name", async (c) => {
      const t = await setup({ media });
      t.send(status());
      await flush();
      t.v.ready = c.ready;
      t.v.time = c.from;
      // One second of sound from picture 1.5 s.
      t.send({ type: "segment", gen: 0, id: "a", play_at_ms: 1500, duration_ms: 1000, has_audio: true, pcm, rate: 1000, text: "Hi" });
      const reports = t.host.commands("dub_picture").length;
      for (let i = 0; i < 40; i++) {
        if (c.motion === "moves") t.v.time += 0.02;
        if (c.motion === "jumps" && i === 10) t.v.time = 1.7;
        t.ctx.currentTime += 0.02;
        t.clock.advance(20);
      }
      expect(t.ctx.sources).toHaveLength(c.sounds ? 1 : 0);
      expect(t.v.writes.some((w) => w < 1)).toBe(c.sounds);
      expect(t.host.commands("dub_picture").slice(reports).map((a) => a.moving)).toContain(c.motion === "moves");
      expect(t.host.commands("dub_picture").at(-1)?.moving).toBe(c.motion === "moves");
    });

    it("ready state 2, the time moves on and then stands still: the line stops and the video's sound comes back", async () => {
      const t = await setup({ media });
      t.send(status());
      await flush();
      t.v.ready = 2;
      t.v.time = 1;
      t.send({ type: "segment", gen: 0, id: "a", play_at_ms: 1500, duration_ms: 3000, has_audio: true, pcm: btoa("\0".repeat(6000)), rate: 1000 });
      const tick = (moves: boolean) => {
        if (moves) t.v.time += 0.02;
        t.ctx.currentTime += 0.02;
        t.clock.advance(20);
      };
      for (let i = 0; i < 50; i++) tick(true);
      expect(t.ctx.sources).toHaveLength(1);
      expect(t.v.volume).toBe(DUCK_GAIN);
      for (let i = 0; i < 50; i++) tick(false);
      expect(t.ctx.stopped).toEqual(t.ctx.sources);
      expect(t.v.volume).toBe(1);
      expect(t.host.commands("dub_picture").at(-1)?.moving).toBe(false);
      // It moves on again: the line goes on from where the picture is.
      for (let i = 0; i < 5; i++) tick(true);
      expect(t.ctx.sources).toHaveLength(2);
    });
  });

  it("segments of the current start show as subtitles; late ones without sound always", async () => {
    const t = await setup({ media });
    t.send(status());
    await flush();
    t.v.time = 10.3;
    t.send({ type: "segment", gen: 0, id: "a", play_at_ms: 10000, duration_ms: 2000, has_audio: true, pcm: "", text: "Late words" });
    t.clock.advance(40);
    expect(screen.getByTestId("pl-sub").textContent).toBe("Late words");
    expect(t.host.commands("dub_note").map((a) => a.line)).toContain("a text: picture 10300, play_at 10000, window 2000 ms, audio true");
  });

  it("an unplayable video shows its notice and stops the job", async () => {
    const t = await setup({ media });
    t.el.dispatchEvent(new Event("error"));
    await flush();
    expect(screen.getByTestId("pl-notice").textContent).toContain("Omvi can’t play this video");
    expect(t.host.commands("dub_stop")).toHaveLength(1);
  });
});

describe("preview", () => {
  it.each([
    ["waiting", "Preparing the dub"],
    ["notice", "Dubbing isn’t available right now"],
    ["live", "Good morning, everyone"],
  ] as const)("%s", (preview, text) => {
    render(() => <PlayerPage host={null} preview={preview} />);
    expect(screen.getByTestId("pl-name").textContent).toBe("Interview with the team");
    expect(document.body.textContent).toContain(text);
  });
});
