import { describe, expect, it } from "vitest";
import {
  captionPieces,
  easeInOut,
  easeOut,
  filmFrame,
  filmTexts,
  headlineWords,
  noise,
  smooth,
  SOUND_SCHEDULE,
  splitPieces,
  TILES,
  tileGrid,
  tileTarget,
  TIMELINE,
} from "./filmTimeline";

const near = (a: number, b: number, digits = 2) => expect(a).toBeCloseTo(b, digits);

describe("easing", () => {
  it.each([
    ["easeOut", easeOut, [[-1, 0], [0, 0], [0.5, 0.875], [1, 1], [2, 1]]],
    ["smooth", smooth, [[0, 0], [0.5, 0.5], [1, 1], [1.5, 1]]],
    ["easeInOut", easeInOut, [[0, 0], [0.25, 0.0625], [0.5, 0.5], [0.75, 0.9375], [1, 1]]],
  ] as const)("%s", (_n, fn, cases) => {
    for (const [v, want] of cases) near(fn(v), want, 6);
  });

  it("noise is fixed per n and inside [0, 1)", () => {
    for (let n = 0; n < 100; n++) {
      expect(noise(n)).toBe(noise(n));
      expect(noise(n)).toBeGreaterThanOrEqual(0);
      expect(noise(n)).toBeLessThan(1);
    }
    expect(noise(1)).not.toBe(noise(2));
  });
});

describe("timeline", () => {
  it("twenty greetings from 4.55 s, each shorter, never under 85 ms; the user's greeting lands near 6.69 s", () => {
    const { times, land } = TIMELINE;
    expect(times).toHaveLength(20);
    expect(times[0]).toBe(4.55);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(0.085 - 1e-9);
    near(times[1] - times[0], 0.21, 9);
    near(land, 6.69, 2);
  });

  it.each([
    ["helloOut", TIMELINE.helloOut[0], 7.24],
    ["galleryOut", TIMELINE.galleryOut[1], 9.34],
    ["fly", TIMELINE.fly[0], 9.49],
    ["banner", TIMELINE.banner[0], 9.89],
    ["click", TIMELINE.click, 10.74],
    ["typing", TIMELINE.typing[0], 11.39],
    ["turn", TIMELINE.turn[1], 13.09],
    ["end", TIMELINE.end[0], 13.84],
    ["cta", TIMELINE.cta, 14.94],
    ["done", TIMELINE.done, 15.39],
  ])("%s at %s s", (_n, at, want) => near(at, want, 1));

  it("the sound schedule: one key click per greeting, the rest at their instants", () => {
    const keys = SOUND_SCHEDULE.filter((s) => s.sound === "key");
    expect(keys.map((k) => k.at)).toEqual(TIMELINE.times);
    for (const k of keys) {
      expect(k.gain).toBe(0.55);
      expect(k.rate).toBeGreaterThanOrEqual(0.9);
      expect(k.rate).toBeLessThan(1.12);
    }
    const rest = SOUND_SCHEDULE.filter((s) => s.sound !== "key").map((s) => [s.sound, Number(s.at.toFixed(2)), s.gain]);
    expect(rest).toEqual([
      ["startup", 0.6, 1],
      ["ding", Number(TIMELINE.land.toFixed(2)), 0.75],
      ["confirm", Number(TIMELINE.helloOut[0].toFixed(2)), 0.7],
      ["message", Number((TIMELINE.banner[0] + 0.02).toFixed(2)), 0.8],
      ["click", Number((TIMELINE.click - 0.02).toFixed(2)), 1],
      ["typing", Number(TIMELINE.typing[0].toFixed(2)), 0.9],
      ["ding", Number((TIMELINE.turn[1] - 0.02).toFixed(2)), 0.6],
      ["achievement", Number((TIMELINE.end[0] + 0.01).toFixed(2)), 0.8],
    ]);
  });
});

describe("texts by language", () => {
  it.each([
    ["sv (not a film language)", "sv", "en", "Hello", "¿Podemos revisar el contrato antes del viernes?", "Can we go over the contract before Friday?"],
    ["es types the English sentence", "es", "es", "Hola", "Can we go over the contract before Friday?", "¿Podemos revisar el contrato antes del viernes?"],
    ["pt-BR by its base", "pt-BR", "pt", "Olá", "¿Podemos revisar el contrato antes del viernes?", "Podemos rever o contrato antes de sexta?"],
    ["ar", "ar", "ar", "مرحبا", "¿Podemos revisar el contrato antes del viernes?", "هل يمكننا مراجعة العقد قبل يوم الجمعة؟"],
  ])("%s", (_n, lang, x, hello, source, translation) => {
    const t = filmTexts(lang);
    expect([t.x, t.hello, t.source, t.translation]).toEqual([x, hello, source, translation]);
    expect(t.rtl).toBe(x === "ar");
  });

  it.each([
    ["words and the spaces between them", "Can we go", ["Can", " ", "we", " ", "go"]],
    ["ja by character", "金曜日", ["金", "曜", "日"]],
  ])("pieces: %s", (_n, text, want) => expect(splitPieces(text)).toEqual(want));

  it.each([
    ["en", "Live translation", ["Live", "translation"]],
    ["zh", "实时翻译", ["实", "时", "翻", "译"]],
  ])("headline words: %s", (_n, text, want) => expect(headlineWords(text)).toEqual(want));
});

describe("tile grid", () => {
  it.each([
    [1280, 800, 7, 6],
    [1000, 800, 5, 9],
  ])("%i px wide: %i columns, %i rows", (W, H, cols, rows) => {
    expect(tileGrid(W, H)).toMatchObject({ cols, rows });
    for (let n = 0; n < TILES.length; n++) {
      const { x } = tileTarget(n, W, H);
      expect(x).toBeGreaterThanOrEqual(146);
      expect(x).toBeLessThanOrEqual(W - 146);
    }
  });

  it("the user's tile is the one of its film language; sv has none", () => {
    expect(TILES).toHaveLength(42);
    expect(TILES.filter((t) => t.code === filmTexts("de").x).map((t) => t.word)).toEqual(["Hallo"]);
    expect(TILES.find((t) => t.word === "Hej")!.code).toBe("sv");
    expect(filmTexts("sv").x).toBe("en");
  });
});

describe("frames", () => {
  const at = (t: number, lang = "en", W = 1280, H = 800) => filmFrame(t, W, H, lang, true);

  it.each([
    ["before the mark", 0.5, { mark: false, word: false, tiles: false, banner: false, captions: false, end: false, skip: true }],
    ["the mark rises", 2, { mark: true, word: false, tiles: false, banner: false, captions: false, end: false, skip: true }],
    ["greetings", 5, { mark: true, word: true, tiles: false, banner: false, captions: false, end: false, skip: true }],
    ["the gallery", 8, { mark: true, word: false, tiles: true, banner: false, captions: false, end: false, skip: true }],
    ["the banner", 10.3, { mark: false, word: false, tiles: false, banner: true, captions: false, end: false, skip: true }],
    ["the captions", 12.5, { mark: false, word: false, tiles: false, banner: false, captions: true, end: false, skip: true }],
    ["the end card", 15, { mark: false, word: false, tiles: false, banner: false, captions: false, end: true, skip: false }],
  ])("%s (t = %s)", (_n, t, want) => {
    const f = at(t);
    expect({
      mark: f.mark.show,
      word: f.word.show,
      tiles: !!f.tiles,
      banner: !!f.banner,
      captions: !!f.captions,
      end: !!f.end,
      skip: f.skip,
    }).toEqual(want);
  });

  it.each([
    [4.0, "Omvi", null],
    [4.6, "Hello", '"New York", ui-serif, Georgia, serif'],
    [TIMELINE.times[6] + 0.01, "你好", '"PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif'],
    [TIMELINE.land + 0.01, "Hallo", null],
  ])("the word at %s s is %s", (t, text, font) => {
    const w = filmFrame(t, 1280, 800, "de", true).word;
    expect([w.text, w.font]).toEqual([text, font]);
  });

  it("the mark starts large below the window and lands at 44% of the height", () => {
    const start = at(1.1).mark;
    expect(start.y).toBeGreaterThan(800);
    expect(start.size).toBeGreaterThan(116 * 4);
    const rest = at(3.3).mark;
    near(rest.y, 0.44 * 800, 6);
    near(rest.size, 116, 6);
  });

  it("the mark flies into the banner's button, 30 px wide", () => {
    const m = at(TIMELINE.fly[1]).mark;
    near(m.size, 30, 6);
    near(m.x, 1280 - 20 - 372 + 222, 6);
    near(m.y, 44 + 32, 6);
    expect(filmFrame(TIMELINE.fly[1], 1280, 800, "en", false).mark.y).toBeCloseTo(24 + 32, 6);
  });

  it("tiles spring out to their places and leave", () => {
    const settled = at(TIMELINE.galleryOut[0]).tiles!;
    settled.forEach((tf, n) => {
      const target = tileTarget(n, 1280, 800);
      expect(Math.abs(tf.x - target.x)).toBeLessThan(40);
      expect(Math.abs(tf.y - target.y)).toBeLessThan(40);
    });
    expect(at(TIMELINE.galleryOut[1]).tiles).toBeNull();
  });

  it("the banner grows leftwards from 46 px to 372 px; the button is pressed around the click", () => {
    const first = at(TIMELINE.banner[0]).banner!;
    expect([first.width, first.left]).toEqual([46, 1280 - 20 - 46]);
    const full = at(TIMELINE.banner[1]).banner!;
    expect([full.width, full.left]).toEqual([372, 1280 - 20 - 372]);
    expect(at(TIMELINE.click).banner!.pressed).toBe(true);
    expect(at(TIMELINE.click + 0.2).banner!.pressed).toBe(false);
  });

  it.each([
    ["halfway through typing", (TIMELINE.typing[0] + TIMELINE.typing[1]) / 2, "en", [["¿Podemos revisar el cont", "ghost"]]],
    ["the turn begun", TIMELINE.turn[0], "en", [["Can", "ghost"], [" ", "space"], ["we", "ghost"]]],
    ["the turn ended", TIMELINE.turn[1], "en", [["Can", "solid"], [" ", "space"], ["we", "solid"]]],
    ["ja by character", TIMELINE.turn[0] + 0.35, "ja", [["金", "solid"], ["曜", "solid"], ["日", "solid"]]],
  ])("the caption line: %s", (_n, t, lang, head) => {
    const pieces = captionPieces(t, filmTexts(lang).source, filmTexts(lang).translation);
    expect(pieces.slice(0, head.length).map((p) => [p.text, p.kind])).toEqual(head);
  });

  it("the headline's words come one after another; Get started is clickable from half", () => {
    const early = at(TIMELINE.headline[0] + 0.1).end!;
    expect(early.words[0].opacity).toBeGreaterThan(early.words[2].opacity);
    expect(at(TIMELINE.cta + 0.1).end!.cta).toBeLessThan(0.5);
    expect(at(TIMELINE.done).end!.cta).toBeGreaterThan(0.5);
    expect(at(TIMELINE.done).end!.words.every((w) => w.opacity === 1)).toBe(true);
  });
});
