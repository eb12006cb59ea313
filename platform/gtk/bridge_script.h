// The script put into every page of ours before its own scripts run. It gives
// the page `window.__OMVI__`:
//   invoke(command, args) -> Promise       calls a command of the program
//   listen(event, handler) -> unlisten()   receives events ({event, payload})
//   emit(event, payload) -> Promise        sends an event to every window
//   startDragging() -> Promise             drags the window with the pointer
//   new Channel(onmessage)                 a channel to pass as a command argument
//   platform                               "linux": the pages take the PC forms
//   version                                the program's version ("" when not given)
// emit() and startDragging() are the desktop layer's commands "event.emit" and
// "window.startDragging" (desktop::kEmitCommand, kStartDraggingCommand).
#pragma once

#include <string>
#include <string_view>

#include "desktop/command_request.h"

namespace omvi::platform::gtk {

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__OMVI__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.omvi;
  if (!handler) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      this.id = next++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return { __omviChannel: this.id }; }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      let text;
      try { text = JSON.stringify(args === undefined ? {} : args); }
      catch (e) { pending.delete(id); reject(String(e)); return; }
      handler.postMessage(JSON.stringify({ id, cmd: String(cmd), args: text }));
    });
  }
  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => fn(e);
    listeners.get(event).add(entry);
    return () => { const set = listeners.get(event); if (set) set.delete(entry); };
  }
  Object.defineProperty(window, '__OMVI__', { value: Object.freeze({
    platform: 'linux',
    version: __OMVI_VERSION__,
    invoke,
    listen,
    emit: (event, payload) => invoke('event.emit', { event, payload: payload === undefined ? null : payload }),
    startDragging: () => invoke('window.startDragging', {}),
    Channel,
    _answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    _event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of [...set]) { try { fn({ event, payload }); } catch (e) { console.error(e); } }
    },
    _channel(id, message) {
      const c = channels.get(id);
      if (c) { try { c.onmessage(message); } catch (e) { console.error(e); } }
    },
  }), configurable: false, writable: false });
})();
)JS";

// The bridge script with the program's version written in as a JSON string.
inline std::string bridge_script(std::string_view version) {
  std::string script = kBridgeScript;
  const std::string_view token = "__OMVI_VERSION__";
  if (auto at = script.find(token); at != std::string::npos)
    script.replace(at, token.size(), desktop::Json(std::string(version)).dump());
  return script;
}

}  // namespace omvi::platform::gtk
