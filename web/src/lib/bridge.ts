// The page side of the program's bridge (`window.__OMVI__`, put into every
// page by the desktop layer). Without it the page runs as a browser preview:
// commands yield nothing and events go nowhere.

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface OmviBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): () => void;
  emit(event: string, payload?: unknown): Promise<unknown>;
  startDragging(): Promise<unknown>;
  /** "linux" inside the program on this system. */
  readonly platform?: string;
  /** The video site's home page the program opens after onboarding. */
  readonly videoHomeUrl?: string;
  /** The program's version; absent in the browser preview. */
  readonly version?: string;
  /** A channel to pass as a command argument; the program's messages reach `onmessage`. */
  readonly Channel?: new (onmessage: (message: unknown) => void) => unknown;
  /** A URL the page may load for a local file's path, where the program serves local files. */
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __OMVI__?: OmviBridge;
  }
}

export function bridge(): OmviBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__OMVI__;
}

/** The page runs inside the program; fixed when the module loads. */
export const isHost: boolean = bridge() !== undefined;

/** Invokes a command of the program; without the host, yields undefined. */
export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T | undefined> {
  const b = bridge();
  if (!b) return undefined;
  return (await b.invoke(name, args ?? {})) as T;
}

/** Emits an event to every window; without the host, does nothing. */
export async function emitEvent(name: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) return;
  await b.emit(name, payload ?? null);
}

/** Listens to an event's payload; without the host, never called. */
export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(name, (e) => handler(e.payload as T));
}

/** A command's error as the pages show it: text, "Error: " prefix removed. */
export function errorText(err: unknown): string {
  let text: string;
  if (err instanceof Error) text = err.message;
  else if (typeof err === "string") text = err;
  else if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string")
    text = (err as { message: string }).message;
  else text = String(err);
  return text.replace(/^Error: /, "");
}
