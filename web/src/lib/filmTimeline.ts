// The intro film as pure functions of the film time t (seconds): its words,
// tiles and sentences, the timeline, the sound schedule, and the layout of
// every element for a window of W × H at time t. The component only draws
// what `filmFrame` answers.
import { languageName, uiLanguage, headline, type UiLanguage } from "./languages";

export const clamp = (v: number, lo = 0, hi = 1): number => Math.min(hi, Math.max(lo, v));
export type Span = readonly [number, number];
export const progress = (t: number, [a, b]: Span): number => clamp((t - a) / (b - a));
export const easeOut = (v: number): number => 1 - (1 - clamp(v)) ** 3;
export function smooth(v: number): number {
  const c = clamp(v);
  return c * c * c * (c * (6 * c - 15) + 10);
}
export function easeInOut(v: number): number {
  const c = clamp(v);
  return c < 0.5 ? 4 * c * c * c : 1 - (2 - 2 * c) ** 3 / 2;
}
/** A fixed pseudo-random value in [0, 1) per integer n. */
export function noise(n: number): number {
  const v = Math.sin(127.1 * n + 311.7) * 43758.5453;
  return v - Math.floor(v);
}

export interface Greeting {
  word: string;
  font: string;
  weight: number;
  italic: boolean;
}
const g = (word: string, font: string, weight = 400, italic = false): Greeting => ({ word, font, weight, italic });
export const GREETINGS: readonly Greeting[] = [
  g("Hello", '"New York", ui-serif, Georgia, serif', 500),
  g("Hola", '"Snell Roundhand", "Apple Chancery", cursive', 700),
  g("Bonjour", 'Didot, "Bodoni 72", serif', 400, true),
  g("Ciao", 'Futura, "Avenir Next", sans-serif', 700),
  g("Hallo", '"Avenir Next", Avenir, sans-serif', 800),
  g("Olá", "Georgia, serif", 400, true),
  g("你好", '"PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif', 600),
  g("こんにちは", '"Hiragino Mincho ProN", "Yu Mincho", serif'),
  g("안녕하세요", '"Apple SD Gothic Neo", "Malgun Gothic", sans-serif', 700),
  g("नमस्ते", '"Kohinoor Devanagari", "Devanagari Sangam MN", "Nirmala UI", sans-serif', 600),
  g("مرحبا", '"Geeza Pro", Baghdad, "Segoe UI", sans-serif', 700),
  g("שלום", '"Arial Hebrew", "Segoe UI", sans-serif', 700),
  g("Γειά σου", 'Baskerville, "Baskerville Old Face", serif'),
  g("Xin chào", "Optima, Candara, sans-serif", 600),
  g("Kumusta", '"Gill Sans", "Gill Sans MT", sans-serif'),
  g("สวัสดี", 'Thonburi, "Leelawadee UI", sans-serif', 700),
  g("Hej", 'ui-rounded, "SF Pro Rounded", system-ui, sans-serif', 800),
  g("Cześć", 'Rockwell, "Rockwell Nova", serif', 700),
  g("Halo", '"Hoefler Text", Garamond, serif', 400, true),
  g("Jambo", '"Bradley Hand", "Segoe Print", cursive', 700),
];

export const HELLO: Record<UiLanguage, string> = {
  en: "Hello", ru: "Привет", kk: "Сәлем", uz: "Salom", uk: "Привіт", tr: "Merhaba", es: "Hola", pt: "Olá", fr: "Bonjour",
  de: "Hallo", it: "Ciao", pl: "Cześć", ar: "مرحبا", hi: "नमस्ते", zh: "你好", ja: "こんにちは", ko: "안녕하세요", id: "Halo",
  vi: "Xin chào",
};

export interface Tile {
  code: string;
  region: string;
  word: string;
}
const TILE_TEXT =
  "en US Hello|es ES Hola|fr FR Bonjour|de DE Hallo|it IT Ciao|pt BR Olá|zh CN 你好|ja JP こんにちは|ko KR 안녕하세요|" +
  "hi IN नमस्ते|ar SA مرحبا|he IL שלום|el GR Γειά σου|vi VN Xin chào|tl PH Kumusta|th TH สวัสดี|sv SE Hej|pl PL Cześć|" +
  "id ID Halo|sw KE Jambo|nl NL Hoi|tr TR Merhaba|uk UA Привіт|ru RU Привет|kk KZ Сәлем|uz UZ Salom|fi FI Hei|cs CZ Ahoj|" +
  "ro RO Salut|hu HU Szia|fa IR سلام|bn BD নমস্কার|ur PK ہیلو|ms MY Helo|ta LK வணக்கம்|am ET ሰላም|yo NG Báwo|ga IE Dia duit|" +
  "is IS Halló|ka GE გამარჯობა|hy AM Բարեւ|mn MN Сайн уу";
export const TILES: readonly Tile[] = TILE_TEXT.split("|").map((item) => {
  const [code, region, ...word] = item.split(" ");
  return { code, region, word: word.join(" ") };
});
/** The regional-indicator pair of a region code ("SE" → 🇸🇪). */
export const flagOf = (region: string): string => String.fromCodePoint(...[...region].map((c) => 127462 + c.charCodeAt(0) - 65));

export const SENTENCES: Record<UiLanguage, string> = {
  en: "Can we go over the contract before Friday?",
  ru: "Можем пройтись по договору до пятницы?",
  kk: "Жұмадан бұрын келісімшартты қарап шыға аламыз ба?",
  uz: "Juma kunigacha shartnomani koʻrib chiqsak boʻladimi?",
  uk: "Можемо переглянути договір до пʼятниці?",
  tr: "Sözleşmeyi cumadan önce gözden geçirebilir miyiz?",
  es: "¿Podemos revisar el contrato antes del viernes?",
  pt: "Podemos rever o contrato antes de sexta?",
  fr: "On peut revoir le contrat avant vendredi ?",
  de: "Können wir den Vertrag vor Freitag durchgehen?",
  it: "Possiamo rivedere il contratto prima di venerdì?",
  pl: "Możemy przejrzeć umowę przed piątkiem?",
  ar: "هل يمكننا مراجعة العقد قبل يوم الجمعة؟",
  hi: "क्या हम शुक्रवार से पहले अनुबंध देख सकते हैं?",
  zh: "我们能在周五前把合同过一遍吗？",
  ja: "金曜日までに契約書を確認できますか？",
  ko: "금요일 전에 계약서를 같이 검토할 수 있을까요?",
  id: "Bisakah kita meninjau kontraknya sebelum hari Jumat?",
  vi: "Chúng ta có thể xem lại hợp đồng trước thứ Sáu không?",
};

/** What the film says for a user's language. */
export function filmTexts(lang: string) {
  const x = uiLanguage(lang);
  return {
    x,
    hello: HELLO[x] ?? "Hello",
    source: x === "es" ? SENTENCES.en : SENTENCES.es,
    translation: SENTENCES[x] ?? SENTENCES.en,
    headline: headline(x),
    rtl: x === "ar",
    languageName: languageName(lang),
  };
}

// ---- timeline ----

/** When each greeting word shows, and when the user's own greeting lands. */
function greetingTimes(): { times: number[]; land: number } {
  const times = [4.55];
  for (let i = 0; i < GREETINGS.length; i++) times.push(times[i] + Math.max(0.085, 0.21 * 0.88 ** i));
  const land = times.pop()!;
  return { times, land };
}

const { times: TIMES, land: LAND } = greetingTimes();
const T = LAND + 0.55;
const Y = T + 2.25 - 4.5;
const span = (a: number, b: number): Span => [a, b];

export const TIMELINE = {
  times: TIMES as readonly number[],
  land: LAND,
  light: span(0, 1.6),
  rise: span(1.1, 3.3),
  mark: 3.3,
  word: span(3.5, 4.0),
  lift: span(4.15, 4.55),
  helloOut: span(T, T + 0.25),
  gallery: span(T, T + 0.9),
  galleryOut: span(T + 1.65, T + 2.1),
  markBack: span(T + 1.8, T + 2.2),
  fly: span(4.5 + Y, 4.98 + Y),
  banner: span(4.9 + Y, 5.3 + Y),
  click: 5.75 + Y,
  bannerOut: span(5.95 + Y, 6.25 + Y),
  captions: span(6.1 + Y, 6.45 + Y),
  typing: span(6.4 + Y, 7.3 + Y),
  turn: span(7.4 + Y, 8.1 + Y),
  clear: span(8.45 + Y, 8.85 + Y),
  end: span(8.85 + Y, 9.3 + Y),
  headline: span(9.05 + Y, 9.8 + Y),
  cta: 9.95 + Y,
  done: 10.4 + Y,
} as const;

export type SoundName = "startup" | "key" | "ding" | "confirm" | "message" | "click" | "typing" | "achievement";
export interface ScheduledSound {
  sound: SoundName;
  at: number;
  gain: number;
  rate: number;
}
export const SOUND_SCHEDULE: readonly ScheduledSound[] = [
  { sound: "startup", at: 0.6, gain: 1, rate: 1 },
  ...TIMES.map((at, i) => ({ sound: "key" as const, at, gain: 0.55, rate: 0.9 + 0.22 * noise(i) })),
  { sound: "ding", at: LAND, gain: 0.75, rate: 1 },
  { sound: "confirm", at: T, gain: 0.7, rate: 1 },
  { sound: "message", at: 4.92 + Y, gain: 0.8, rate: 1 },
  { sound: "click", at: 5.73 + Y, gain: 1, rate: 1 },
  { sound: "typing", at: 6.4 + Y, gain: 0.9, rate: 1 },
  { sound: "ding", at: 8.08 + Y, gain: 0.6, rate: 1 },
  { sound: "achievement", at: 8.86 + Y, gain: 0.8, rate: 1 },
];

// ---- layout ----

export const MARK_SIZE = 116;
export const BANNER_W = 372;
export const BANNER_H = 64;

export interface MarkFrame {
  show: boolean;
  x: number;
  y: number;
  size: number;
  scale: number;
  opacity: number;
}
export interface WordFrame {
  show: boolean;
  text: string;
  font: string | null; // null: the display font
  weight: number;
  italic: boolean;
  x: number;
  y: number;
  fontSize: number;
  opacity: number;
  dy: number;
  scale: number;
}
export interface TileFrame {
  x: number;
  y: number;
  rotate: number;
  opacity: number;
  scale: number;
}
export interface Piece {
  text: string;
  kind: "solid" | "ghost" | "space";
}
export interface FilmFrame {
  shade: { opacity: number; dy: number; x: number; y: number; w: number; h: number };
  mark: MarkFrame;
  word: WordFrame;
  tiles: TileFrame[] | null;
  banner: { left: number; top: number; width: number; opacity: number; dx: number; bar: number; text: number; pressed: boolean } | null;
  captions: { width: number; bottom: number; opacity: number; dy: number; pieces: Piece[] } | null;
  end: { opacity: number; markScale: number; words: { text: string; opacity: number; dy: number }[]; cta: number; ctaDy: number } | null;
  skip: boolean;
}

/** The tile grid for a window width: 7 columns above 1100 px, else 5. */
export function tileGrid(W: number, H: number): { cols: number; rows: number; cellW: number; cellH: number } {
  const cols = W > 1100 ? 7 : 5;
  const rows = Math.ceil(TILES.length / cols);
  return { cols, rows, cellW: (W - 112) / cols, cellH: (H - 140) / rows };
}

/** Where tile n comes to rest. */
export function tileTarget(n: number, W: number, H: number): { x: number; y: number } {
  const { cols, cellW, cellH } = tileGrid(W, H);
  const r = Math.floor(n / cols);
  const c = n % cols;
  const shift = r % 2 === 1 ? 0.18 : -0.18;
  const x = clamp(56 + (c + 0.5 + shift + (noise(n + 7) - 0.5) * 0.26) * cellW, 146, W - 146);
  const y = 70 + (r + 0.5 + (noise(n + 31) - 0.5) * 0.35) * cellH;
  return { x, y };
}

/** Words and the whitespace between them, or single characters for a text without spaces. */
export function splitPieces(text: string): string[] {
  if (!/\s/.test(text)) return [...text];
  return text.split(/(\s+)/).filter((p) => p !== "");
}

/** The headline's words (or characters when it has no spaces). */
export function headlineWords(text: string): string[] {
  return text.includes(" ") ? text.split(" ").filter((w) => w !== "") : [...text];
}

/** The caption line at t: the source typed, then the translation turning solid piece by piece. */
export function captionPieces(t: number, source: string, translation: string): Piece[] {
  const tl = TIMELINE;
  if (t < tl.turn[0]) {
    const chars = [...source];
    return [{ text: chars.slice(0, Math.round(chars.length * progress(t, tl.typing))).join(""), kind: "ghost" }];
  }
  const pieces = splitPieces(translation);
  // The first n pieces of the whole list are revealed; whitespace stays plain.
  const revealed = Math.floor(pieces.length * progress(t, tl.turn)) + (t >= tl.turn[1] ? 1 : 0);
  return pieces.map((p, i) => ({ text: p, kind: /^\s+$/.test(p) ? "space" : i < revealed ? "solid" : "ghost" }));
}

/** Every element of the film for a W × H window at time t (seconds). */
export function filmFrame(t: number, W: number, H: number, lang: string, overlay: boolean): FilmFrame {
  const tl = TIMELINE;
  const texts = filmTexts(lang);
  const G = MARK_SIZE;
  const D = W / 2;
  const Yc = 0.44 * H;
  const M = Math.max(4.2, (0.7 * Math.min(W, H)) / G);
  const lift = smooth(progress(t, tl.lift));
  const wordY = Yc + G / 2 + 18 - (G / 2 - 8) * lift;

  const k = smooth(progress(t, tl.light));
  const shade = { opacity: k, dy: (1 - k) * 0.35 * H, x: W / 2, y: 1.13 * H, w: 1.9 * W, h: 1.9 * H };

  // The banner's box, where the mark flies to.
  const bannerTop = overlay ? 44 : 24;
  const bannerLeft = W - 20 - BANNER_W;

  // Mark.
  let mark: MarkFrame;
  {
    const show = t >= 1.1 && t < tl.banner[0] + 0.12;
    let x = D;
    let y: number;
    let size: number;
    if (t < tl.mark) {
      const startY = H + (G * M) / 2 + 8;
      y = startY + (Yc - startY) * smooth(progress(t, [1.1, 2.95]));
      size = G * (M + (1 - M) * smooth(progress(t, [1.65, 3.3])));
    } else {
      const f = easeInOut(progress(t, tl.fly));
      const markY = Yc - 92 * lift;
      const bx = bannerLeft + 222;
      const by = bannerTop + 32;
      x = D + (bx - D) * f;
      y = markY + (by - markY) * f;
      size = (G - 32 * lift) * (1 - f) + 30 * f;
    }
    const scale = t >= tl.mark ? 1 + 0.03 * Math.sin(Math.PI * clamp((t - 3.3) / 0.6)) : 1;
    const opacity =
      t < tl.clear[1] ? clamp(1 - progress(t, [tl.gallery[0], tl.gallery[0] + 0.2]) + smooth(progress(t, tl.markBack))) : 0;
    mark = { show, x, y, size, scale, opacity };
  }

  // Word.
  let word: WordFrame;
  {
    let text = "Omvi";
    let font: string | null = null;
    let weight = 600;
    let italic = false;
    let pulse = 1;
    if (t >= tl.land) {
      text = texts.hello;
      pulse = 1 + 0.1 * (1 - easeOut((t - tl.land) / 0.45));
    } else if (t >= tl.times[0]) {
      let i = 0;
      while (i + 1 < tl.times.length && t >= tl.times[i + 1]) i++;
      const gw = GREETINGS[i];
      text = gw.word;
      font = gw.font;
      weight = gw.weight;
      italic = gw.italic;
      pulse = 1 + 0.05 * (1 - easeOut((t - tl.times[i]) / 0.08));
    }
    const appear = easeOut(progress(t, tl.word));
    word = {
      show: t >= tl.word[0] && t < tl.helloOut[1],
      text,
      font,
      weight,
      italic,
      x: D,
      y: wordY,
      fontSize: 30 + 32 * lift,
      opacity: appear * (1 - progress(t, tl.helloOut)),
      dy: (1 - appear) * 8,
      scale: pulse * (1 + 0.6 * easeOut(progress(t, tl.helloOut))),
    };
  }

  // Tiles.
  let tiles: TileFrame[] | null = null;
  const out = smooth(progress(t, tl.galleryOut));
  if (t >= tl.gallery[0] && out < 1) {
    const diag = Math.hypot(W, H);
    const z = 1 + 0.03 * smooth(progress(t, [tl.gallery[0], tl.galleryOut[1]]));
    tiles = TILES.map((_tile, n) => {
      const target = tileTarget(n, W, H);
      const d = Math.hypot(target.x - D, target.y - wordY) / diag;
      const p = clamp((t - tl.gallery[0] - 0.02 - 0.3 * d) / 0.62);
      const s = p <= 0 ? 0 : 1 - Math.exp(-6 * p) * Math.cos(8 * p);
      const f = s * z + 0.06 * out;
      return {
        x: D + (target.x - D) * f,
        y: wordY + (target.y - wordY) * f,
        rotate: (noise(n + 3) - 0.5) * 24 * (1 - s),
        opacity: easeOut(p / 0.3) * (1 - out),
        scale: (0.4 + 0.6 * s) * (1 - 0.1 * out),
      };
    });
  }

  // Banner.
  let banner: FilmFrame["banner"] = null;
  const o = easeOut(progress(t, tl.bannerOut));
  if (t >= tl.banner[0] && o < 1) {
    const b = easeOut(progress(t, tl.banner));
    banner = {
      left: bannerLeft + 326 * (1 - b),
      top: bannerTop,
      width: 46 + 326 * b,
      opacity: 1 - o,
      dx: 40 * o,
      bar: b,
      text: clamp((b - 0.4) / 0.6),
      pressed: t >= tl.click - 0.05 && t < tl.click + 0.14,
    };
  }

  // Captions.
  let captions: FilmFrame["captions"] = null;
  const c = easeOut(progress(t, tl.captions));
  const e = easeOut(progress(t, tl.clear));
  if (c > 0 && e < 1)
    captions = {
      width: Math.min(780, W - 48),
      bottom: 0.1 * H,
      opacity: c * (1 - e),
      dy: (1 - c) * 18 + e * 10,
      pieces: captionPieces(t, texts.source, texts.translation),
    };

  // End card.
  let end: FilmFrame["end"] = null;
  const en = easeOut(progress(t, tl.end));
  if (en > 0) {
    const gc = easeOut((t - tl.cta) / 0.6);
    end = {
      opacity: en,
      markScale: 0.9 + 0.1 * en,
      words: headlineWords(texts.headline).map((w, i) => {
        const h = easeOut(progress(t, [tl.headline[0] + 0.09 * i, tl.headline[0] + 0.09 * i + 0.4]));
        return { text: w, opacity: h, dy: (1 - h) * 7 };
      }),
      cta: gc,
      ctaDy: (1 - gc) * 8,
    };
  }

  return { shade, mark, word, tiles, banner, captions, end, skip: t < tl.cta };
}
