// A scripted conversation played word by word: the browser preview's whole
// run, and the captions of a run without a credential inside the program.
import { systemClock, type Clock } from "./clock";
import type { RunKind, UiEngineEvent } from "./types";

export interface DemoLine {
  speaker: string;
  from: string;
  to: string;
  source: string;
  translation: string;
}

const them = (source: string, translation: string): DemoLine => ({ speaker: "them", from: "en", to: "ru", source, translation });
const you = (source: string, translation: string): DemoLine => ({ speaker: "you", from: "ru", to: "en", source, translation });
const talk = (source: string, translation: string): DemoLine => ({ speaker: "speaker-1", from: "en", to: "ru", source, translation });

export const DIALOGUE: readonly DemoLine[] = [
  them("Hey, thanks for jumping on. Can you hear me okay?", "Привет, спасибо, что подключились. Меня хорошо слышно?"),
  you("Добрый день, да, отлично слышно. Спасибо, что нашли время.", "Good afternoon, yes, I can hear you perfectly. Thanks for making the time."),
  them("So where are we on the contract?", "Итак, что у нас с контрактом?"),
  you("Мы готовы подписать договор в пятницу, но только если оплата будет в два этапа.", "We're ready to sign the contract on Friday, but only if payment is split into two stages."),
  them("Two stages works for us. What about the integration timeline?", "Два этапа нам подходят. А что по срокам интеграции?"),
  you("Честно говоря, я не думаю, что мы успеем запустить интеграцию до конца месяца.", "Honestly, I don't think we'll manage to launch the integration by the end of the month."),
  them("Okay, what do you need from our side to speed things up?", "Хорошо, что вам нужно от нас, чтобы ускорить процесс?"),
  you("Нам нужно, чтобы ваша команда прислала финальную версию дизайна к среде.", "We need your team to send the final version of the design by Wednesday."),
  them("Done. And how much would the annual plan be for fifty users?", "Договорились. А сколько будет стоить годовой план на пятьдесят пользователей?"),
  you("Я бы предложил сначала провести пилот в одном отделе, а потом уже масштабировать.", "I'd suggest running a pilot in one department first, and then scaling up."),
];

export const MONOLOGUE: readonly DemoLine[] = [
  talk("Today I want to talk about why most products fail long before anyone writes a line of code.", "Сегодня я хочу поговорить о том, почему большинство продуктов проваливаются задолго до того, как кто-то напишет первую строчку кода."),
  talk("It usually starts with a solution looking for a problem.", "Обычно всё начинается с решения, которое ищет проблему."),
  talk("The teams that win spend their first month just listening to customers.", "Команды, которые побеждают, первый месяц просто слушают клиентов."),
  talk("They write down the exact words people use, not what they think people mean.", "Они записывают точные слова людей, а не то, что, как им кажется, люди имеют в виду."),
  talk("And then they build the smallest thing that makes those words come true.", "А потом строят самую простую вещь, которая делает эти слова правдой."),
];

export function demoScript(kind: RunKind): readonly DemoLine[] {
  if (kind === "call") return DIALOGUE;
  if (kind === "me") return DIALOGUE.filter((l) => l.speaker === "you");
  return MONOLOGUE;
}

export const DEMO_FIRST_LINE_MS = 900;
export const DEMO_FIRST_WORD_MS = 120;
export const DEMO_WORD_MS = 270;
export const DEMO_WORD_JITTER_MS = 90;
export const DEMO_FINAL_MS = 420;
export const DEMO_LINE_GAP_MS = 900;
export const DEMO_LINE_JITTER_MS = 900;
export const DEMO_PAUSE_RETRY_MS = 200;

export class DemoPlayer {
  private timers = new Set<unknown>();
  private paused = false;
  private lineIdx = 0;
  private t0 = 0;

  constructor(
    private readonly emit: (e: UiEngineEvent) => void,
    private readonly kind: RunKind,
    private readonly clock: Clock = systemClock,
    private readonly random: () => number = Math.random,
  ) {}

  start(): void {
    this.t0 = this.clock.now();
    this.lineIdx = 0;
    this.schedule(DEMO_FIRST_LINE_MS, () => this.playLine());
  }

  stop(): void {
    for (const t of this.timers) this.clock.clearTimeout(t);
    this.timers.clear();
  }

  setPaused(paused: boolean): void {
    this.paused = paused;
  }

  // A step that comes due during a pause is put off until the pause ends.
  private schedule(ms: number, step: () => void): void {
    const handle = this.clock.setTimeout(() => {
      this.timers.delete(handle);
      if (this.paused) this.schedule(DEMO_PAUSE_RETRY_MS, step);
      else step();
    }, ms);
    this.timers.add(handle);
  }

  private playLine(): void {
    const script = demoScript(this.kind);
    if (this.lineIdx >= script.length) this.lineIdx = 0;
    const line = script[this.lineIdx];
    this.lineIdx += 1;
    const id = `demo-${this.clock.now()}-${this.lineIdx}`;
    const src = line.source.split(" ");
    const tr = line.translation.split(" ");
    const startMs = Math.floor(this.clock.now() - this.t0);
    const segment = (source: string, translation: string, stableChars: number, final: boolean) =>
      this.emit({
        type: "segment",
        segment: { id, speaker: line.speaker, startMs, sourceLang: line.from, targetLang: line.to, source, translation, stableChars, final },
      });
    let n = 0;
    const step = () => {
      n += 1;
      const shown = Math.min(n, src.length);
      const done = shown >= src.length;
      const translated = done ? tr.length : Math.min(tr.length, Math.round((shown / src.length) * tr.length) + 1);
      const stable = done ? translated : Math.max(0, translated - 2);
      segment(src.slice(0, shown).join(" "), tr.slice(0, translated).join(" "), tr.slice(0, stable).join(" ").length, false);
      if (!done) {
        this.schedule(DEMO_WORD_MS + this.random() * DEMO_WORD_JITTER_MS, step);
        return;
      }
      this.schedule(DEMO_FINAL_MS, () => {
        segment(line.source, line.translation, line.translation.length, true);
        this.schedule(DEMO_LINE_GAP_MS + this.random() * DEMO_LINE_JITTER_MS, () => this.playLine());
      });
    };
    this.schedule(DEMO_FIRST_WORD_MS, step);
  }
}
