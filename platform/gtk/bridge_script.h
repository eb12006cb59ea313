// The script put into every page of ours before its own scripts run. It gives
// the page `window.__OMVI__`:
//   invoke(command, args) -> Promise       calls a command of the program
//   listen(event, handler) -> unlisten()   receives events ({event, payload})
//   emit(event, payload) -> Promise        sends an event to every window
//   startDragging() -> Promise             drags the window with the pointer
//   new Channel(onmessage)                 a channel to pass as a command argument
//   convertFileSrc(path) -> string         the address of an allowed local file
//                                          (desktop::local_file_url; "" when the
//                                          program serves no local files)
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
    convertFileSrc: (path) => __OMVI_FILE_BASE__ ? __OMVI_FILE_BASE__ + '/' + encodeURIComponent(String(path)) : '',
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

// The bridge script with the program's version and the base of the local
// files' addresses (LocalFileServer::base, empty when none) written in as
// JSON strings.
inline std::string bridge_script(std::string_view version, std::string_view file_base = {}) {
  std::string script = kBridgeScript;
  const auto put = [&](std::string_view token, std::string_view value) {
    const std::string json = desktop::Json(std::string(value)).dump();
    for (auto at = script.find(token); at != std::string::npos; at = script.find(token, at + json.size()))
      script.replace(at, token.size(), json);
  };
  put("__OMVI_VERSION__", version);
  put("__OMVI_FILE_BASE__", file_base);
  return script;
}

}  // namespace omvi::platform::gtk
