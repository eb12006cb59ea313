/*
 * Asks the PulseAudio server for its sources and returns the descriptions of those that count as
 * microphones. The whole exchange runs on the calling thread: a private main loop and context are
 * created, the context connects, and once it is ready the source list is requested. Replies arrive
 * in a callback that runs inside the dispatch step and fills a Listing on the stack. One deadline
 * covers both waits, for the connection and for the list.
 */
#include "pulse_mics/pulse_mic_list.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>

namespace omvi::platform {
namespace {

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
// Disconnects first so the connection is closed before the reference goes. The context is declared
// after the loop, so it is destroyed while the loop it runs on still exists.
struct ContextUnref {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

struct Listing {
  std::vector<std::string> names;
  bool done = false;
  bool failed = false;
};

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool is_ignored_input_device(const std::string& name, const std::string& description, bool is_monitor) {
  if (is_monitor) return true;
  if (description.rfind("Monitor of ", 0) == 0) return true;
  std::string upper = name;
  // Upper-casing makes the suffix test ignore case: "speakers.monitor" and "speakers.MONITOR" both
  // match. The unsigned char parameter keeps bytes above 127 from reaching toupper as negative
  // values, which is undefined.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (ends_with(upper, ".MONITOR")) return true;
  return description == "Discard all samples (void)";
}

Result<std::vector<std::string>, std::string> list_pulse_microphones(std::chrono::milliseconds timeout) {
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return unexpected(std::string("sound server: no main loop"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Omvi");
  std::unique_ptr<pa_context, ContextUnref> ctx(
      pa_context_new_with_proplist(pa_mainloop_get_api(loop.get()), "Omvi", props));
  pa_proplist_free(props);
  if (!ctx) return unexpected(std::string("sound server: no context"));
  if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return unexpected(std::string("sound server: ") + pa_strerror(pa_context_errno(ctx.get())));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = [&]() -> bool {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The wait is in microseconds, capped at 100'000 (0.1 s), which also keeps it within int; with
    // 30 ms left it is at most 30'000.
    if (pa_mainloop_prepare(loop.get(), static_cast<int>(std::min<int64_t>(left.count(), 100'000))) < 0) return false;
    if (pa_mainloop_poll(loop.get()) < 0) return false;
    return pa_mainloop_dispatch(loop.get()) >= 0;
  };

  for (;;) {
    const pa_context_state_t state = pa_context_get_state(ctx.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return unexpected(std::string("sound server: connection failed"));
    if (!step()) return unexpected(std::string("sound server: no answer in time"));
  }

  Listing listing;
  pa_operation* op = pa_context_get_source_info_list(
      ctx.get(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* l = static_cast<Listing*>(data);
        // A negative eol reports an error and a positive one the end of the list; info describes a
        // source only when eol is 0.
        if (eol < 0) {
          l->failed = true;
          l->done = true;
          return;
        }
        if (eol > 0) {
          l->done = true;
          return;
        }
        const std::string name = info->name ? info->name : "";
        std::string description = info->description ? info->description : "";
        if (is_ignored_input_device(name, description, info->monitor_of_sink != PA_INVALID_INDEX)) return;
        l->names.push_back(description.empty() ? "Unknown Microphone" : description);
      },
      &listing);
  if (!op) return unexpected(std::string("sound server: listing refused"));
  while (!listing.done) {
    if (!step()) {
      // Cancelling keeps the callback from running later with a pointer to listing, which is gone
      // once this returns.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return unexpected(std::string("sound server: no answer in time"));
    }
  }
  pa_operation_unref(op);
  if (listing.failed) return unexpected(std::string("sound server: listing failed"));
  return listing.names;
}

}  // namespace omvi::platform
