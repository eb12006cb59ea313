// Owners for libpulse handles. Each deleter releases exactly one reference; the
// order of teardown (stop the loop, then disconnect, then free) is the job of
// the code that holds them.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

namespace omvi::platform::pulse {

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
struct ProplistFree {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};

using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;

// Holds the threaded main loop's lock for one scope. On the loop's own thread
// (inside a callback) the loop already holds it, and taking it is not allowed.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace omvi::platform::pulse
