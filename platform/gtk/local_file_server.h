// The allowed local files over loopback HTTP: WebKitGTK's media player loads
// only http(s), blob and file addresses (a custom URI scheme never reaches
// it), so the player's video comes from here, with byte ranges.
//
// Safety: it listens on 127.0.0.1 only, on a port the system picks; every
// address starts with a random 256-bit token of this process, which only our
// pages learn (through the bridge); the Host header must name the listener
// itself (no other name resolving to it, as a rebinding page would send);
// only GET and HEAD of files on the desktop's allow-list are answered.
//
// CORS: the player routes the video's sound through the page's audio context,
// which WebKit allows only for media read in CORS mode. A request whose Origin
// is exactly the pages' own origin is answered with that origin in
// Access-Control-Allow-Origin (never "*", never another origin); a request
// from any other origin (including the opaque "null") is refused, and one
// without an Origin is served without CORS headers. Preflights are not
// answered: media loads do not send them. At most
// kMaxConnections are served at once, a request head must arrive within
// kHeadTimeout, and a body that the reader stops taking is given up after
// kStallTimeout. Nothing about the requests is logged but refusals' reasons.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/result.h"
#include "desktop/local_files.h"

namespace omvi::platform::gtk {

class LocalFileServer {
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr std::chrono::seconds kHeadTimeout{15};
  static constexpr std::chrono::seconds kStallTimeout{120};

  // Any thread. Listens and serves on a thread of its own ("omvi-files")
  // until the server goes. `page_origin` is the pages' origin
  // ("omvi://localhost"), the one origin given CORS access. `log` (may be
  // null) must outlive it.
  static Result<std::unique_ptr<LocalFileServer>, std::string> start(
      std::shared_ptr<const desktop::LocalFileScope> scope, std::string page_origin, core::LogSink* log = nullptr);
  virtual ~LocalFileServer() = default;

  // "http://127.0.0.1:PORT/TOKEN": the base of every file's address
  // (desktop::local_file_url). Any thread.
  virtual const std::string& base() const = 0;
};

}  // namespace omvi::platform::gtk
