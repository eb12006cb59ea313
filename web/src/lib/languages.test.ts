import { describe, expect, it } from "vitest";
import {
  BASE_CODES, browserLanguage, languageFlag, languageName, LANGUAGES, normaliseLanguage, originalVoicesText,
  searchLanguages, supportsLanguage, uiLanguage, weakConnectionText,
} from "./languages";

describe("normaliseLanguage", () => {
  it.each([
    ["EN_us", "en"], ["  en-gb ", "en"], ["en", "en"], ["", null], ["   ", null],
    ["zh-HK", "zh-Hant"], ["zh-TW", "zh-Hant"], ["zh-SG", "zh-Hans"], ["zh", "zh-Hans"], ["zh-hant", "zh-Hant"],
    ["pt-pt", "pt-PT"], ["pt-AO", "pt-BR"], ["pt", "pt-BR"], ["pt_br", "pt-BR"],
    ["iw", "he"], ["in", "id"], ["jw", "jv"], ["tl-PH", "fil"], ["nn-NO", "nb"], ["no", "nb"],
    ["sr-Latn", "sr"], ["xx-YY", null],
  ])("%j → %j", (tag, code) => expect(normaliseLanguage(tag)).toBe(code));

  it("ignores values that are not text", () => {
    expect(normaliseLanguage(42)).toBeNull();
    expect(normaliseLanguage(null)).toBeNull();
  });
});

describe("language table", () => {
  it("has 78 languages and 76 distinct base codes", () => {
    expect(LANGUAGES).toHaveLength(78);
    expect(BASE_CODES).toHaveLength(76);
    expect(BASE_CODES.every((c) => c === c.toLowerCase())).toBe(true);
  });
  it.each([["auto", "Auto-detect"], ["pt-br", "Portuguese (Brazil)"], ["xx", "XX"]])("languageName(%s)", (c, n) =>
    expect(languageName(c)).toBe(n));
  it.each([["en", "🇺🇸"], ["zh-Hant", "🇹🇼"], ["ar", "🇸🇦"], ["auto", "🌐"]])("languageFlag(%s)", (c, f) =>
    expect(languageFlag(c)).toBe(f));
  it("supportsLanguage by base code", () => {
    expect(supportsLanguage("pt-BR", ["pt"])).toBe(true);
    expect(supportsLanguage("pt-BR")).toBe(true);
    expect(supportsLanguage("pt-BR", [])).toBe(false);
  });
});

describe("browser and interface language", () => {
  it.each([
    [["xx", "de-AT"], "de", "de"],
    [["sw"], "sw", "en"],
    [[], "en", "en"],
  ])("%j → user %s, interface %s", (languages, user, ui) => {
    const lang = browserLanguage({ languages });
    expect(lang).toBe(user);
    expect(uiLanguage(lang)).toBe(ui);
  });
  it("weak connection texts", () => {
    expect(weakConnectionText({ state: "weak", voiceHeld: true }, "tr")).toBe(
      "Bağlantı zayıf. Çeviri metin olarak devam ediyor.");
    expect(weakConnectionText({ state: "weak", voiceHeld: false }, "xx")).toBe("Weak connection.");
    expect(weakConnectionText({ state: "ok", voiceHeld: true }, "en")).toBeNull();
  });
  it("original voices text speaks of this computer", () => {
    expect(originalVoicesText("en")).toBe("Original voices can’t be lowered on this computer.");
    expect(originalVoicesText("ru")).toBe("На этом компьютере нельзя приглушить голоса оригинала.");
    expect(originalVoicesText("de")).toBe(originalVoicesText("en"));
  });
});

describe("searchLanguages", () => {
  it("finds by native name, code and English name", () => {
    expect(searchLanguages("deu").map((l) => l.code)).toEqual(["de"]);
    const de = searchLanguages("de").map((l) => l.code);
    expect(de).toContain("de");
    expect(de).toContain("nl"); // "Nederlands"
    const expected = LANGUAGES.filter(
      (l) => l.code === "de" || l.name.toLowerCase().includes("de") || l.native.toLowerCase().includes("de"),
    ).map((l) => l.code);
    expect(de).toEqual(expected);
    expect(searchLanguages("auto", true).map((l) => l.code)).toEqual(["auto"]);
    expect(searchLanguages("zzz")).toEqual([]);
    expect(searchLanguages("", false, ["pt"]).map((l) => l.code)).toEqual(["pt-BR", "pt-PT"]);
  });
});
