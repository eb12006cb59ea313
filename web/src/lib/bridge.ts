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
  /**
   * The address of a local file the program has allowed (the player's video):
   * the program's loopback file server, its secret, and the path
   * percent-encoded. Served with byte ranges; any file the program did not
   * allow is refused. "" when the program serves no local files.
   */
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

/** The desktop layer's own page commands (the capability lets every page of ours use them). */
export const DesktopCommand = {
  openFile: "dialog.open",
  message: "dialog.message",
  autostartEnable: "autostart.enable",
  autostartDisable: "autostart.disable",
  autostartIsEnabled: "autostart.isEnabled",
} as const;

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  buttons?: "Ok" | "OkCancel" | "YesNo";
}

/** The desktop's message box; true when the user chose OK or Yes. Without the host, false. */
export async function messageBox(message: string, options: MessageOptions = {}): Promise<boolean> {
  const b = bridge();
  if (!b) return false;
  const answer = await b.invoke(DesktopCommand.message, {
    message,
    title: options.title ?? "Omvi",
    kind: options.kind ?? "info",
    buttons: options.buttons ?? "Ok",
  });
  return answer === true;
}

/** Starts the program at login, or stops doing so. Without the host, nothing. */
export async function setOpenAtLogin(on: boolean): Promise<void> {
  const b = bridge();
  if (!b) return;
  await b.invoke(on ? DesktopCommand.autostartEnable : DesktopCommand.autostartDisable, {});
}

/** Whether the program starts at login; undefined without the host. */
export async function isOpenAtLogin(): Promise<boolean | undefined> {
  const b = bridge();
  if (!b) return undefined;
  return (await b.invoke(DesktopCommand.autostartIsEnabled, {})) === true;
}
