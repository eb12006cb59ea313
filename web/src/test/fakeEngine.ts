// An engine that records what the store asks and lets the test answer.
import { EngineEmitter, type Engine } from "../lib/engine";
import type { Capabilities, StartOptions, UiEngineEvent } from "../lib/types";

export class FakeEngine extends EngineEmitter implements Engine {
  starts: StartOptions[] = [];
  stops = 0;
  failStart: string | null = null;
  failStop = false;
  voices: number[] = [];
  async start(o: StartOptions) {
    this.starts.push(o);
    if (this.failStart) throw new Error(this.failStart);
  }
  async stop() {
    this.stops += 1;
    if (this.failStop) throw new Error("stop failed");
  }
  async setPaused() {}
  async setVoices(v: number) {
    this.voices.push(v);
  }
  async setSpeakForMe() {}
  async capabilities(): Promise<Capabilities> {
    return { remoteEngine: true, virtualMic: false, platform: "linux" };
  }
  /** What `listMics` answers; an Error makes it fail. */
  mics: string[] | Error = [];
  async listMics() {
    if (this.mics instanceof Error) throw this.mics;
    return this.mics;
  }
  async audioCheck() {
    return undefined;
  }
  myVoice = {} as Engine["myVoice"];
  emit(e: UiEngineEvent) {
    this.dispatch(e);
  }
}

