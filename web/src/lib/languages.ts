// The languages the service translates, the tag normaliser, flags and the
// interface texts kept per interface language. Nothing here talks to the host.

export interface Language {
  code: string;
  name: string;
  native: string;
  region: string | null;
}

export const AUTO: Language = { code: "auto", name: "Auto-detect", native: "Any language", region: null };

export const LANGUAGES: readonly Language[] = [
  { code: "af", name: "Afrikaans", native: "Afrikaans", region: "ZA" },
  { code: "ak", name: "Akan", native: "Akan", region: "GH" },
  { code: "sq", name: "Albanian", native: "Shqip", region: "AL" },
  { code: "am", name: "Amharic", native: "አማርኛ", region: "ET" },
  { code: "ar", name: "Arabic", native: "العربية", region: "SA" },
  { code: "hy", name: "Armenian", native: "Հայերեն", region: "AM" },
  { code: "az", name: "Azerbaijani", native: "Azərbaycanca", region: "AZ" },
  { code: "eu", name: "Basque", native: "Euskara", region: "ES" },
  { code: "be", name: "Belarusian", native: "Беларуская", region: "BY" },
  { code: "bn", name: "Bengali", native: "বাংলা", region: "BD" },
  { code: "bg", name: "Bulgarian", native: "Български", region: "BG" },
  { code: "my", name: "Burmese", native: "မြန်မာ", region: "MM" },
  { code: "ca", name: "Catalan", native: "Català", region: "AD" },
  { code: "zh-Hans", name: "Chinese (Simplified)", native: "简体中文", region: "CN" },
  { code: "zh-Hant", name: "Chinese (Traditional)", native: "繁體中文", region: "TW" },
  { code: "hr", name: "Croatian", native: "Hrvatski", region: "HR" },
  { code: "cs", name: "Czech", native: "Čeština", region: "CZ" },
  { code: "da", name: "Danish", native: "Dansk", region: "DK" },
  { code: "nl", name: "Dutch", native: "Nederlands", region: "NL" },
  { code: "en", name: "English", native: "English", region: "US" },
  { code: "et", name: "Estonian", native: "Eesti", region: "EE" },
  { code: "fil", name: "Filipino", native: "Filipino", region: "PH" },
  { code: "fi", name: "Finnish", native: "Suomi", region: "FI" },
  { code: "fr", name: "French", native: "Français", region: "FR" },
  { code: "gl", name: "Galician", native: "Galego", region: "ES" },
  { code: "ka", name: "Georgian", native: "ქართული", region: "GE" },
  { code: "de", name: "German", native: "Deutsch", region: "DE" },
  { code: "el", name: "Greek", native: "Ελληνικά", region: "GR" },
  { code: "gu", name: "Gujarati", native: "ગુજરાતી", region: "IN" },
  { code: "ha", name: "Hausa", native: "Hausa", region: "NG" },
  { code: "he", name: "Hebrew", native: "עברית", region: "IL" },
  { code: "hi", name: "Hindi", native: "हिन्दी", region: "IN" },
  { code: "hu", name: "Hungarian", native: "Magyar", region: "HU" },
  { code: "is", name: "Icelandic", native: "Íslenska", region: "IS" },
  { code: "id", name: "Indonesian", native: "Bahasa Indonesia", region: "ID" },
  { code: "it", name: "Italian", native: "Italiano", region: "IT" },
  { code: "ja", name: "Japanese", native: "日本語", region: "JP" },
  { code: "jv", name: "Javanese", native: "Basa Jawa", region: "ID" },
  { code: "kn", name: "Kannada", native: "ಕನ್ನಡ", region: "IN" },
  { code: "kk", name: "Kazakh", native: "Қазақша", region: "KZ" },
  { code: "km", name: "Khmer", native: "ខ្មែរ", region: "KH" },
  { code: "rw", name: "Kinyarwanda", native: "Ikinyarwanda", region: "RW" },
  { code: "ko", name: "Korean", native: "한국어", region: "KR" },
  { code: "lo", name: "Lao", native: "ລາວ", region: "LA" },
  { code: "lv", name: "Latvian", native: "Latviešu", region: "LV" },
  { code: "lt", name: "Lithuanian", native: "Lietuvių", region: "LT" },
  { code: "mk", name: "Macedonian", native: "Македонски", region: "MK" },
  { code: "ms", name: "Malay", native: "Bahasa Melayu", region: "MY" },
  { code: "ml", name: "Malayalam", native: "മലയാളം", region: "IN" },
  { code: "mr", name: "Marathi", native: "मराठी", region: "IN" },
  { code: "mn", name: "Mongolian", native: "Монгол", region: "MN" },
  { code: "ne", name: "Nepali", native: "नेपाली", region: "NP" },
  { code: "nb", name: "Norwegian", native: "Norsk bokmål", region: "NO" },
  { code: "fa", name: "Persian", native: "فارسی", region: "IR" },
  { code: "pl", name: "Polish", native: "Polski", region: "PL" },
  { code: "pt-BR", name: "Portuguese (Brazil)", native: "Português (Brasil)", region: "BR" },
  { code: "pt-PT", name: "Portuguese (Portugal)", native: "Português (Portugal)", region: "PT" },
  { code: "pa", name: "Punjabi", native: "ਪੰਜਾਬੀ", region: "IN" },
  { code: "ro", name: "Romanian", native: "Română", region: "RO" },
  { code: "ru", name: "Russian", native: "Русский", region: "RU" },
  { code: "sr", name: "Serbian", native: "Српски", region: "RS" },
  { code: "sd", name: "Sindhi", native: "سنڌي", region: "PK" },
  { code: "si", name: "Sinhala", native: "සිංහල", region: "LK" },
  { code: "sk", name: "Slovak", native: "Slovenčina", region: "SK" },
  { code: "sl", name: "Slovenian", native: "Slovenščina", region: "SI" },
  { code: "es", name: "Spanish", native: "Español", region: "ES" },
  { code: "su", name: "Sundanese", native: "Basa Sunda", region: "ID" },
  { code: "sw", name: "Swahili", native: "Kiswahili", region: "KE" },
  { code: "sv", name: "Swedish", native: "Svenska", region: "SE" },
  { code: "ta", name: "Tamil", native: "தமிழ்", region: "IN" },
  { code: "te", name: "Telugu", native: "తెలుగు", region: "IN" },
  { code: "th", name: "Thai", native: "ไทย", region: "TH" },
  { code: "tr", name: "Turkish", native: "Türkçe", region: "TR" },
  { code: "uk", name: "Ukrainian", native: "Українська", region: "UA" },
  { code: "ur", name: "Urdu", native: "اردو", region: "PK" },
  { code: "uz", name: "Uzbek", native: "Oʻzbekcha", region: "UZ" },
  { code: "vi", name: "Vietnamese", native: "Tiếng Việt", region: "VN" },
  { code: "zu", name: "Zulu", native: "isiZulu", region: "ZA" },
];

export const UI_LANGUAGES = ["en", "ru", "kk", "uz", "uk", "tr", "es", "pt", "fr", "de", "it", "pl", "ar", "hi", "zh", "ja", "ko", "id", "vi"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const HEADLINES: Record<UiLanguage, string> = {
  en: "Hear every language as your own",
  ru: "Слышите каждый язык как родной",
  kk: "Әр тілді ана тіліңіздей естіңіз",
  uz: "Har bir tilni oʻz tilingizdek eshiting",
  uk: "Чуйте кожну мову як рідну",
  tr: "Her dili kendi diliniz gibi duyun",
  es: "Escucha cada idioma como si fuera el tuyo",
  pt: "Ouça cada idioma como se fosse o seu",
  fr: "Entendez chaque langue comme la vôtre",
  de: "Hör jede Sprache wie deine eigene",
  it: "Ascolta ogni lingua come fosse la tua",
  pl: "Słysz każdy język jak swój własny",
  ar: "اسمع كل لغة كأنها لغتك",
  hi: "हर भाषा को अपनी भाषा की तरह सुनें",
  zh: "把每一种语言都听成你的母语",
  ja: "すべての言語を、あなたの言葉で",
  ko: "모든 언어를 당신의 언어로",
  id: "Dengarkan setiap bahasa seperti bahasamu sendiri",
  vi: "Nghe mọi ngôn ngữ như tiếng mẹ đẻ",
};

const WEAK_CONNECTION: Record<UiLanguage, readonly [string, string]> = {
  en: ["Weak connection.", "Weak connection. Translation continues as text."],
  ru: ["Слабое соединение.", "Слабое соединение. Перевод продолжается в тексте."],
  kk: ["Байланыс әлсіз.", "Байланыс әлсіз. Аударма мәтін түрінде жалғасады."],
  uz: ["Aloqa sust.", "Aloqa sust. Tarjima matn shaklida davom etadi."],
  uk: ["Слабке з’єднання.", "Слабке з’єднання. Переклад триває в текстовому вигляді."],
  tr: ["Bağlantı zayıf.", "Bağlantı zayıf. Çeviri metin olarak devam ediyor."],
  es: ["Conexión débil.", "Conexión débil. La traducción continúa por escrito."],
  pt: ["Conexão fraca.", "Conexão fraca. A tradução continua em texto."],
  fr: ["Connexion faible.", "Connexion faible. La traduction continue en texte."],
  de: ["Schwache Verbindung.", "Schwache Verbindung. Die Übersetzung läuft als Text weiter."],
  it: ["Connessione debole.", "Connessione debole. La traduzione continua come testo."],
  pl: ["Słabe połączenie.", "Słabe połączenie. Tłumaczenie trwa w formie tekstu."],
  ar: ["الاتصال ضعيف.", "الاتصال ضعيف. تستمر الترجمة نصيًا."],
  hi: ["कमज़ोर कनेक्शन।", "कमज़ोर कनेक्शन। अनुवाद टेक्स्ट में जारी है।"],
  zh: ["网络连接较弱。", "网络连接较弱。翻译将以文字形式继续。"],
  ja: ["接続が不安定です。", "接続が不安定です。翻訳はテキストで続きます。"],
  ko: ["연결이 불안정합니다.", "연결이 불안정합니다. 번역은 텍스트로 계속됩니다."],
  id: ["Koneksi lemah.", "Koneksi lemah. Terjemahan berlanjut dalam bentuk teks."],
  vi: ["Kết nối yếu.", "Kết nối yếu. Bản dịch tiếp tục hiển thị dưới dạng văn bản."],
};

// Original voices cannot be lowered on this computer (the host reports it per
// run). Other interface languages read the English text.
const ORIGINAL_VOICES: Partial<Record<UiLanguage, string>> = {
  en: "Original voices can’t be lowered on this computer.",
  ru: "На этом компьютере нельзя приглушить голоса оригинала.",
};

const BY_LOWER = new Map(LANGUAGES.map((l) => [l.code.toLowerCase(), l]));
const ALIASES: Record<string, string> = { no: "nb", nn: "nb", tl: "fil", iw: "he", in: "id", jw: "jv" };

/** Any language tag ("EN_us", "zh-HK", "iw") as a code of the table, or null. */
export function normaliseLanguage(tag: unknown): string | null {
  if (typeof tag !== "string") return null;
  const t = tag.trim().replace(/_/g, "-").toLowerCase();
  if (!t) return null;
  const exact = BY_LOWER.get(t);
  if (exact) return exact.code;
  const [base, ...rest] = t.split("-");
  if (base === "zh") return rest.some((p) => ["hant", "tw", "hk", "mo"].includes(p)) ? "zh-Hant" : "zh-Hans";
  if (base === "pt") return rest.includes("pt") ? "pt-PT" : "pt-BR";
  return BY_LOWER.get(ALIASES[base] ?? base)?.code ?? null;
}

export function findLanguage(tag: unknown): Language | null {
  const code = normaliseLanguage(tag);
  return code ? (BY_LOWER.get(code.toLowerCase()) ?? null) : null;
}

export function languageEntry(code: string): Language | null {
  return code === "auto" ? AUTO : findLanguage(code);
}

export function languageName(code: string): string {
  if (code === "auto") return AUTO.name;
  return findLanguage(code)?.name ?? code.toUpperCase();
}

/** The base code in lower case ("pt-BR" → "pt"). */
export function baseCode(code: string): string {
  return code.split("-")[0].toLowerCase();
}

function regionOf(code: string): string | null {
  const entry = code === "auto" ? AUTO : LANGUAGES.find((l) => l.code === code);
  if (entry) return entry.region;
  const base = LANGUAGES.find((l) => l.code === code.split("-")[0]);
  return base?.region ?? null;
}

export function languageFlag(code: string): string {
  const region = regionOf(code);
  if (!region) return "🌐";
  return String.fromCodePoint(...[...region].map((c) => 127462 + c.charCodeAt(0) - 65));
}

export function supportsLanguage(code: string, allowed?: readonly string[] | null): boolean {
  if (!allowed) return true;
  return allowed.includes(baseCode(code));
}

export function browserLanguage(nav: { languages?: readonly string[]; language?: string } = navigator): string {
  const list = nav.languages && nav.languages.length ? nav.languages : nav.language ? [nav.language] : [];
  for (const tag of list) {
    const code = normaliseLanguage(tag);
    if (code) return code;
  }
  return "en";
}

export function uiLanguage(code: string): UiLanguage {
  const base = baseCode(code);
  return (UI_LANGUAGES as readonly string[]).includes(base) ? (base as UiLanguage) : "en";
}

export function headline(code: string): string {
  return HEADLINES[uiLanguage(code)];
}

export function weakConnectionText(
  report: { state: string; voiceHeld?: boolean } | null | undefined,
  lang: string = browserLanguage(),
): string | null {
  if (!report || report.state !== "weak") return null;
  const pair = WEAK_CONNECTION[uiLanguage(lang)] ?? WEAK_CONNECTION.en;
  return report.voiceHeld ? pair[1] : pair[0];
}

export function originalVoicesText(lang: string = browserLanguage()): string {
  return ORIGINAL_VOICES[uiLanguage(lang)] ?? (ORIGINAL_VOICES.en as string);
}

/** The picker's list: the table (or the `only` base codes), "auto" first when allowed, filtered by the search text. */
export function searchLanguages(query: string, allowAuto = false, only?: readonly string[] | null): Language[] {
  const q = query.trim().toLowerCase();
  const all = [...(allowAuto ? [AUTO] : []), ...LANGUAGES.filter((l) => !only || only.includes(baseCode(l.code)))];
  if (!q) return all;
  return all.filter(
    (l) => l.name.toLowerCase().includes(q) || l.native.toLowerCase().includes(q) || l.code.toLowerCase() === q,
  );
}

/** Every distinct base code of the table, in table order. */
export const BASE_CODES: readonly string[] = [...new Set(LANGUAGES.map((l) => baseCode(l.code)))];
