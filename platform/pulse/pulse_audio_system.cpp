/*
 * Implements the audio system interface on the PulseAudio client library. PulseAudioSystem hands
 * each request to a Connection, which owns one threaded main loop and one context; run() sends an
 * operation and blocks the caller until the loop thread has delivered the reply. Streams share
 * ownership of their Connection, and their data callbacks run on its loop thread. Change events go
 * from the Connection to a Subscribers list that outlives reconnections. Requests from a loop
 * thread are refused, since that thread would be waiting for itself; the locks are taken in the
 * order system mutex, then loop lock.
 */
#include "platform/pulse/pulse_audio_system.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/build_info.h"
#include "platform/pulse/pulse_handles.h"

namespace omvi::platform::pulse {
namespace {

using audio::device::AudioChange;
using audio::device::AudioEvent;
using audio::device::AudioEventHandler;
using audio::device::AudioFacility;
using audio::device::CardInfo;
using audio::device::CardProfile;
using audio::device::DeviceError;
using audio::device::DeviceErrorKind;
using audio::device::DeviceInfo;
using audio::device::DeviceResult;
using audio::device::kInvalidIndex;
using audio::device::PlaybackCallbacks;
using audio::device::PlaybackStreamConfig;
using audio::device::PortInfo;
using audio::device::Properties;
using audio::device::RecordCallbacks;
using audio::device::RecordStreamConfig;
using audio::device::ServerInfo;
using audio::device::ServerSampleFormat;
using audio::device::SinkInfo;
using audio::device::SinkInputInfo;
using audio::device::SourceInfo;
using audio::device::SourceOutputInfo;

// Set on a connection's loop thread by every callback that runs there, so that
// calls made from a callback are refused before any lock is taken.
// (Some callbacks also run synchronously on the thread that made a request,
// hence the check.)
thread_local bool t_on_loop_thread = false;
// The flag is set once per thread and not cleared, because a loop thread stays one for its whole
// life. It does not say which connection the thread belongs to, so a callback of an old connection
// is also kept from calling into a new one.
void mark_loop_thread(pa_threaded_mainloop* loop) {
  if (!t_on_loop_thread && pa_threaded_mainloop_in_thread(loop)) t_on_loop_thread = true;
}

DeviceError make_error(DeviceErrorKind kind, std::string message) { return DeviceError{kind, std::move(message)}; }

// Sorts PulseAudio's codes by what a caller can do about them: not_found for a missing object,
// unavailable for a lost or unreachable server, timed_out, and refused for a request that would
// fail again unchanged. Codes not listed stay failed. The message is `what`, a colon and the
// library's own text.
DeviceError error_from_code(int code, const std::string& what) {
  DeviceErrorKind kind = DeviceErrorKind::failed;
  switch (code) {
    case PA_ERR_NOENTITY: kind = DeviceErrorKind::not_found; break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_BADSTATE:
    case PA_ERR_INVALIDSERVER: kind = DeviceErrorKind::unavailable; break;
    case PA_ERR_TIMEOUT: kind = DeviceErrorKind::timed_out; break;
    case PA_ERR_ACCESS:
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: kind = DeviceErrorKind::refused; break;
    default: break;
  }
  return make_error(kind, what + ": " + pa_strerror(code));
}

Properties read_proplist(const pa_proplist* list) {
  Properties props;
  if (!list) return props;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(const_cast<pa_proplist*>(list), &state)) {
    // pa_proplist_gets returns null for a value that is not text, so binary properties are left
    // out.
    if (const char* value = pa_proplist_gets(list, key)) props.emplace(key, value);
  }
  return props;
}

// Byte order is dropped, since the format is reported for information. The streams opened here
// exchange native floats whatever the device uses.
ServerSampleFormat map_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return ServerSampleFormat::u8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return ServerSampleFormat::s16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return ServerSampleFormat::s24;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return ServerSampleFormat::s24_32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return ServerSampleFormat::s32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return ServerSampleFormat::f32;
    case PA_SAMPLE_ALAW: return ServerSampleFormat::alaw;
    case PA_SAMPLE_ULAW: return ServerSampleFormat::ulaw;
    default: return ServerSampleFormat::unknown;
  }
}

// A template because sinks and sources arrive as separate C types whose fields used here have the
// same names. Everything is copied: the library's structure and its strings are valid only during
// the callback. Null strings become empty ones.
template <typename Info>
void fill_device(DeviceInfo& out, const Info* i) {
  out.index = i->index;
  out.name = i->name ? i->name : "";
  out.description = i->description ? i->description : "";
  out.sample_rate_hz = i->sample_spec.rate;
  out.num_channels = i->sample_spec.channels;
  out.sample_format = map_format(i->sample_spec.format);
  out.card_index = i->card;
  // Without an active port the field is left as it was. A port whose availability is unknown
  // counts as available, because many devices cannot detect a plug; only an explicit "no" makes it
  // false.
  if (i->active_port) {
    out.active_port = PortInfo{i->active_port->name ? i->active_port->name : "",
                               i->active_port->description ? i->active_port->description : "",
                               i->active_port->available != PA_PORT_AVAILABLE_NO};
  }
  out.properties = read_proplist(i->proplist);
}

SinkInfo to_sink(const pa_sink_info* i) {
  SinkInfo s;
  fill_device(s, i);
  // True for an idle or suspended sink as well: the test excludes the unlinked and invalid states,
  // and does not ask whether sound is playing.
  s.running = i->state != PA_SINK_UNLINKED && i->state != PA_SINK_INVALID_STATE;
  s.monitor_source_name = i->monitor_source_name ? i->monitor_source_name : "";
  return s;
}

SourceInfo to_source(const pa_source_info* i) {
  SourceInfo s;
  fill_device(s, i);
  s.running = i->state != PA_SOURCE_UNLINKED && i->state != PA_SOURCE_INVALID_STATE;
  // For a source that is not a monitor this holds PulseAudio's invalid index.
  s.monitor_of_sink = i->monitor_of_sink;
  return s;
}

SinkInputInfo to_sink_input(const pa_sink_input_info* i) {
  SinkInputInfo s;
  s.index = i->index;
  s.sink_index = i->sink;
  s.client_index = i->client;
  s.name = i->name ? i->name : "";
  s.corked = i->corked != 0;
  s.muted = i->mute != 0;
  s.volume_writable = i->volume_writable != 0;
  // The single volume is that of the loudest channel. With channels at 1.0 and 0.5 it reads 1.0,
  // while the list below keeps both, which set_sink_input_volume needs to preserve the balance.
  s.volume_linear = static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_max(&i->volume)));
  for (std::uint8_t c = 0; c < i->volume.channels; ++c)
    s.channel_volumes_linear.push_back(static_cast<float>(pa_sw_volume_to_linear(i->volume.values[c])));
  s.sample_rate_hz = i->sample_spec.rate;
  s.num_channels = i->sample_spec.channels;
  s.properties = read_proplist(i->proplist);
  return s;
}

SourceOutputInfo to_source_output(const pa_source_output_info* i) {
  SourceOutputInfo s;
  s.index = i->index;
  s.source_index = i->source;
  s.client_index = i->client;
  s.name = i->name ? i->name : "";
  s.corked = i->corked != 0;
  s.properties = read_proplist(i->proplist);
  return s;
}

CardInfo to_card(const pa_card_info* i) {
  CardInfo c;
  c.index = i->index;
  c.name = i->name ? i->name : "";
  if (i->active_profile2 && i->active_profile2->name) c.active_profile = i->active_profile2->name;
  for (std::uint32_t k = 0; k < i->n_profiles; ++k) {
    // The profile array itself and its entries are both checked for null, so a card without
    // profiles gives an empty list.
    const pa_card_profile_info2* p = i->profiles2 ? i->profiles2[k] : nullptr;
    if (!p) continue;
    c.profiles.push_back(CardProfile{p->name ? p->name : "", p->description ? p->description : "",
                                     p->available != 0, p->priority});
  }
  c.properties = read_proplist(i->proplist);
  return c;
}

// Handlers registered through subscribe(); shared by every connection that the
// system opens, so that subscriptions survive a reconnection.
//
// Handlers run without the list's lock: a handler may subscribe, drop any
// subscription (its own too) or wait for a thread that does. Each handler has
// its own call lock, held while it runs: dropping a subscription takes it, so
// that once the drop returns the handler is neither running nor called again.
// The call lock is recursive for a handler that drops its own subscription.
// A dropped handler is released by the drop, or by its own call when it
// dropped itself, never later by another event.
struct Subscribers {
  struct Entry {
    explicit Entry(AudioEventHandler h) : handler(std::move(h)) {}
    AudioEventHandler handler;
    std::recursive_mutex call_mutex;
    bool active = true;  // under call_mutex
    int running = 0;     // calls under way on the thread holding call_mutex
  };

  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Entry>> handlers;
  std::uint64_t next_id = 1;

  // Ids count up and are not reused, so removing an old id cannot hit a newer handler. A handler
  // added during a dispatch first runs at the next event, because dispatch works on a copy of the
  // list.
  std::uint64_t add(AudioEventHandler handler) {
    std::lock_guard lock(mutex);
    const std::uint64_t id = next_id++;
    handlers.emplace(id, std::make_shared<Entry>(std::move(handler)));
    return id;
  }

  // The list lock is released before the call lock is taken. A running handler holds its call lock
  // and may want the list lock to subscribe, so holding both here could deadlock. An unknown id is
  // ignored.
  void remove(std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      auto it = handlers.find(id);
      if (it == handlers.end()) return;
      entry = std::move(it->second);
      handlers.erase(it);
    }
    // Declared before the lock guard and so destroyed after it: whatever the handler captured is
    // freed with no lock of this list held.
    AudioEventHandler released;  // dropped after the call lock
    std::lock_guard call(entry->call_mutex);  // waits for a call under way on another thread
    entry->active = false;
    // The recursive lock was granted, so a nonzero count means this thread is inside the handler
    // right now. Destroying the function while it executes would pull its captures from under it,
    // so dispatch does that once the call returns.
    if (entry->running == 0) released = std::move(entry->handler);
  }

  // Loop thread. The entries stay alive until their call returns.
  void dispatch(const AudioEvent& event) {
    // Calls are made from a copy, so handlers may change the map freely while the loop goes on.
    // The map is ordered by id, so handlers run in the order they subscribed.
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(mutex);
      entries.reserve(handlers.size());
      for (const auto& [id, entry] : handlers) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
      AudioEventHandler released;
      std::lock_guard call(entry->call_mutex);
      // An entry can be removed after the copy was taken. Testing under the call lock ensures that
      // a handler is not started once its removal has returned.
      if (!entry->active) continue;
      // A counter rather than a flag, so that a nested call on the same thread does not release
      // the handler while the outer call is still using it.
      ++entry->running;
      entry->handler(event);
      if (--entry->running == 0 && !entry->active) released = std::move(entry->handler);
    }
  }
};

// Ties a handler's registration to the life of an object. It shares ownership of the list, so it
// may outlive the audio system. Its destructor waits for a call of the handler on another thread,
// so the owner must not hold a lock which that handler needs.
class SubscriptionImpl final : public audio::device::Subscription {
 public:
  SubscriptionImpl(std::shared_ptr<Subscribers> subs, std::uint64_t id) : subs_(std::move(subs)), id_(id) {}
  ~SubscriptionImpl() override { subs_->remove(id_); }

 private:
  std::shared_ptr<Subscribers> subs_;
  std::uint64_t id_;
};

// Receives the reply of an operation that answers with success or failure. It lives on the
// caller's stack, which works because run() does not return before the operation has finished or
// been cancelled. The callback only ever sets `failed`; the signal wakes the waiting caller.
struct SuccessQuery {
  pa_threaded_mainloop* loop;
  bool failed = false;
  static void callback(pa_context*, int success, void* ud) {
    auto* q = static_cast<SuccessQuery*>(ud);
    if (!success) q->failed = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  }
};

// One threaded main loop with one context.
class Connection {
 public:
  enum class WaitStatus { done, timed_out, dead };

  Connection(const PulseOptions& options, std::shared_ptr<Subscribers> subs)
      : options_(options), subs_(std::move(subs)) {}

  ~Connection() {
    // Without a loop connect() was not called or could not create one, and there is nothing to
    // stop.
    if (!loop_) return;
    if (in_loop_thread()) {
      // Released from inside one of its own callbacks: the loop cannot stop
      // itself, so a helper thread finishes the teardown. The callbacks point
      // at this object, so they go now (this thread holds the loop lock): the
      // loop may run another callback before the helper gets the lock.
      if (context_) {
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
        pa_context_disconnect(context_.get());
      }
      // Stopping the loop waits for its thread, so the helper blocks here until the current
      // callback has returned. The handles are moved into the lambda because this object is gone
      // by then. The context is released before the loop whose API it uses.
      std::thread([loop = std::move(loop_), context = std::move(context_)]() mutable {
        pa_threaded_mainloop_stop(loop.get());
        context.reset();
        loop.reset();
      }).detach();
      return;
    }
    {
      // The lock covers just the disconnection. It has to be released before the stop below, which
      // waits for the loop thread: that thread may need the lock to finish.
      LoopLock lock(loop_.get());
      if (context_) {
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
        pa_context_disconnect(context_.get());
      }
    }
    pa_threaded_mainloop_stop(loop_.get());
    context_.reset();
    loop_.reset();
  }

  // Called once, on a new object. It creates the loop and context, starts the thread, waits for
  // the context to become ready and then subscribes to changes. On failure the object is left
  // partly built, and the destructor copes with each of those stages.
  DeviceResult<void> connect() {
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return unexpected(make_error(DeviceErrorKind::failed, "cannot create the PulseAudio main loop"));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    ProplistPtr props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, options_.application_name.c_str());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, std::string(core::kAppIdentifier).c_str());
    context_.reset(pa_context_new_with_proplist(api, options_.application_name.c_str(), props.get()));
    if (!context_) return unexpected(make_error(DeviceErrorKind::failed, "cannot create the PulseAudio context"));
    // The callbacks are installed before the loop thread starts, so no lock is needed and no state
    // change is missed.
    pa_context_set_state_callback(context_.get(), &Connection::on_state, this);
    pa_context_set_subscribe_callback(context_.get(), &Connection::on_subscribe, this);
    if (pa_threaded_mainloop_start(loop_.get()) < 0)
      return unexpected(make_error(DeviceErrorKind::failed, "cannot start the PulseAudio main loop"));

    {
      LoopLock lock(loop_.get());
      // A null server name lets the library pick the server from its environment and
      // configuration. PA_CONTEXT_NOAUTOSPAWN makes the connection fail when no server runs,
      // rather than start one.
      const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
      if (pa_context_connect(context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return unexpected(error_from_code(pa_context_errno(context_.get()), "cannot connect to PulseAudio"));
      auto status = wait_locked(options_.connect_timeout, [&] {
        return pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
      });
      if (status == WaitStatus::timed_out)
        return unexpected(make_error(DeviceErrorKind::timed_out, "timed out connecting to PulseAudio"));
      if (status == WaitStatus::dead)
        return unexpected(error_from_code(pa_context_errno(context_.get()), "cannot connect to PulseAudio"));
      // From here on a failure of the context is reported to subscribers as the loss of the
      // server. Earlier failures are returned by connect() and cause no event.
      was_ready_ = true;
    }
    // Up only once the server has taken the mask: a change made right after
    // (another client's new stream) is reported, not lost while the request
    // is still on its way. Part of connecting, so within the connect time-out.
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_CLIENT);
    // The loop lock was released at the end of the block above, because run() takes it itself.
    // This wait gets the full connect_timeout again: with 5 seconds configured, the two waits
    // together can take close to 10.
    SuccessQuery q{loop_.get(), false};
    return run("subscribe to PulseAudio events",
               [&](pa_context* c) { return pa_context_subscribe(c, mask, &SuccessQuery::callback, &q); }, q.failed,
               options_.connect_timeout);
  }

  // Any thread.
  bool ready() {
    LoopLock lock(loop_.get());
    return pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }
  std::chrono::milliseconds operation_timeout() const { return options_.operation_timeout; }
  bool in_loop_thread() const { return pa_threaded_mainloop_in_thread(loop_.get()) != 0; }

  // With the loop lock held: waits until `done()` holds, the time-out passes or
  // the context fails.
  template <typename Done>
  WaitStatus wait_locked(std::chrono::milliseconds timeout, Done done) {
    // Returns without creating a timer when the condition already holds.
    if (done()) return WaitStatus::done;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_.get()};
    auto on_timer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
      auto* t = static_cast<Timer*>(ud);
      t->fired = true;
      pa_threaded_mainloop_signal(t->loop, 0);
    };
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    // The timer exists to wake the wait when the server stays silent. The time is absolute and in
    // microseconds: a time-out of 5000 ms adds 5,000,000 to the current clock.
    pa_time_event* event = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000, on_timer, &timer);
    WaitStatus status = WaitStatus::done;
    // One signal wakes every thread waiting on this loop, and item callbacks signal as well, so a
    // wake-up proves nothing and the conditions are tested again. done() comes first: a reply that
    // arrives together with the time-out still counts as done.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
        status = WaitStatus::dead;
        break;
      }
      if (timer.fired) {
        status = WaitStatus::timed_out;
        break;
      }
      // Gives up the loop lock while sleeping and takes it again before returning. Without that
      // the loop thread could not run the callbacks being waited for.
      pa_threaded_mainloop_wait(loop_.get());
    }
    // The event points at the local timer, so it has to be freed before this function returns,
    // still under the lock.
    if (event) api->time_free(event);
    return status;
  }

  // Issues one introspection or control operation and waits for it to finish
  // (by default within the operation time-out). `issue` runs with the loop
  // lock held and returns the operation; the operation's callbacks must record
  // failures in `failed`.
  template <typename Issue>
  DeviceResult<void> run(const char* what, Issue issue, const bool& failed) {
    // `failed` is a reference because its value is read after the callbacks have run; a copy taken
    // here would always be the initial value.
    return run(what, issue, failed, options_.operation_timeout);
  }
  template <typename Issue>
  DeviceResult<void> run(const char* what, Issue issue, const bool& failed, std::chrono::milliseconds timeout) {
    // The reply would have to be delivered by this very thread, so waiting for it here could not
    // end.
    if (in_loop_thread())
      return unexpected(make_error(DeviceErrorKind::refused, std::string(what) + ": called on the audio thread"));
    LoopLock lock(loop_.get());
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY)
      return unexpected(make_error(DeviceErrorKind::unavailable, std::string(what) + ": not connected to PulseAudio"));
    OperationPtr op(issue(context_.get()));
    // No operation means that the request could not even be queued; the context holds the reason.
    if (!op) return unexpected(error_from_code(pa_context_errno(context_.get()), what));
    // Signals on any change of the operation's state. A cancelled operation gets no result
    // callback, for example when the connection breaks, and the waiting caller would otherwise not
    // be woken by it.
    pa_operation_set_state_callback(
        op.get(), [](pa_operation*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        loop_.get());
    auto status = wait_locked(timeout, [&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
    if (status != WaitStatus::done) {
      // After the cancel no result callback runs any more, which matters because those callbacks
      // write into a query on the caller's stack. The state callback goes first, since cancelling
      // is itself a state change.
      pa_operation_set_state_callback(op.get(), nullptr, nullptr);
      pa_operation_cancel(op.get());
      if (status == WaitStatus::timed_out)
        return unexpected(make_error(DeviceErrorKind::timed_out, std::string(what) + ": PulseAudio did not answer in time"));
      return unexpected(error_from_code(pa_context_errno(context_.get()), what));
    }
    pa_operation_set_state_callback(op.get(), nullptr, nullptr);
    // The wait ended because the operation stopped running, but it may have been cancelled by the
    // library instead of answered.
    if (pa_operation_get_state(op.get()) == PA_OPERATION_CANCELLED)
      return unexpected(error_from_code(pa_context_errno(context_.get()), what));
    // The operation was answered and the answer was an error; the context still holds its code
    // because the loop lock has not been released since the wait ended.
    if (failed) return unexpected(error_from_code(pa_context_errno(context_.get()), what));
    return {};
  }

 private:
  // A handler may drop the last reference to this connection (its system): the
  // teardown then finishes on a helper thread once this callback returns, and
  // nothing of `self` is touched after the handlers ran. The loop and the
  // subscriber list stay alive until then.
  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    // Read before the handlers run, since the signal at the end still needs it when `self` may be
    // gone.
    pa_threaded_mainloop* loop = self->loop_.get();
    mark_loop_thread(loop);
    pa_context_state_t state = pa_context_get_state(c);
    // Reports a loss once per connection, and only for one that had been ready. The flag is set
    // before the dispatch, so a further state change caused by a handler does not report it again.
    if (!PA_CONTEXT_IS_GOOD(state) && self->was_ready_ && !self->loss_reported_) {
      self->loss_reported_ = true;
      // The local copy keeps the list alive during the dispatch even if a handler drops the system
      // and this connection with it.
      std::shared_ptr<Subscribers> subs = self->subs_;
      subs->dispatch(AudioEvent{AudioFacility::server, AudioChange::removed, kInvalidIndex});
    }
    pa_threaded_mainloop_signal(loop, 0);
  }

  // Translates one change notice. PulseAudio packs the kind of object and the kind of change into
  // one number, and each mask extracts its part. An object kind not listed here is dropped without
  // an event.
  static void on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    mark_loop_thread(self->loop_.get());
    AudioEvent event;
    event.index = index;
    switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SINK: event.facility = AudioFacility::sink; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE: event.facility = AudioFacility::source; break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT: event.facility = AudioFacility::sink_input; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: event.facility = AudioFacility::source_output; break;
      case PA_SUBSCRIPTION_EVENT_CARD: event.facility = AudioFacility::card; break;
      case PA_SUBSCRIPTION_EVENT_CLIENT: event.facility = AudioFacility::client; break;
      case PA_SUBSCRIPTION_EVENT_SERVER: event.facility = AudioFacility::server; break;
      default: return;
    }
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_NEW: event.change = AudioChange::added; break;
      case PA_SUBSCRIPTION_EVENT_REMOVE: event.change = AudioChange::removed; break;
      default: event.change = AudioChange::changed; break;
    }
    // Handlers get an index and no details, and they run on the loop thread, where queries are
    // refused. One that wants the object's data has to ask from another thread, by which time the
    // object may be gone.
    std::shared_ptr<Subscribers> subs = self->subs_;
    subs->dispatch(event);
  }

  PulseOptions options_;
  std::shared_ptr<Subscribers> subs_;
  // Declared before context_, so that member destruction would also release the context first, as
  // the destructor does.
  MainloopPtr loop_;
  ContextPtr context_;
  bool was_ready_ = false;      // loop thread / under the loop lock
  bool loss_reported_ = false;  // loop thread
};

// Collects the items of one list query.
template <typename Out, typename In, Out (*Convert)(const In*)>
struct ListQuery {
  // An object of this type sits on the caller's stack and is filled by the loop thread. Convert is
  // a template parameter so that callback stays a plain function with the signature the C library
  // expects.
  pa_threaded_mainloop* loop;
  std::vector<Out> items;
  bool failed = false;
  static void callback(pa_context*, const In* info, int eol, void* ud) {
    auto* q = static_cast<ListQuery*>(ud);
    // `eol` is 0 for an item, positive at the end of the list and negative on an error. A list of
    // two sinks thus makes three calls. The item is converted at once, because `info` is valid
    // only during the call. After an error the items already collected remain, and run() reports
    // the failure.
    if (eol < 0) q->failed = true;
    if (eol == 0 && info) q->items.push_back(Convert(info));
    pa_threaded_mainloop_signal(q->loop, 0);
  }
};

// ---------------------------------------------------------------- streams

pa_sample_spec float_spec(std::uint32_t rate, std::uint32_t channels) {
  pa_sample_spec ss;
  // Floats in the machine's own byte order let the callbacks view the stream's memory directly as
  // float samples. The server converts to and from the device's format.
  ss.format = PA_SAMPLE_FLOAT32NE;
  ss.rate = rate;
  ss.channels = static_cast<std::uint8_t>(channels);
  return ss;
}

// What record and playback streams share: creation, the wait until the server
// has set the stream up, the one-time error report, and teardown after which
// no callback runs.
class StreamCore {
 public:
  // Stores its arguments and contacts no server; that is left to open(). The shared connection
  // stays alive for as long as the stream does, even after the system has moved on to a new one.
  // `what` is kept as a bare pointer, so it must outlive the stream; the callers here pass string
  // literals.
  StreamCore(std::shared_ptr<Connection> conn, std::function<void()> on_error, std::uint32_t rate,
             std::uint32_t channels, const char* what)
      : conn_(std::move(conn)), on_error_(std::move(on_error)), spec_(float_spec(rate, channels)), what_(what) {}

  ~StreamCore() {
    // open() was not called or gave up before creating a stream.
    if (!stream_) return;
    // Holding the loop lock means that no callback is in progress, and once the callbacks are
    // cleared none can start with a pointer to the dying object.
    LoopLock lock(conn_->loop());
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
    if (pa_stream_get_state(stream_.get()) == PA_STREAM_CREATING) {
      // The server has not answered the creation yet (it was stopped, and the
      // open timed out): a stream cannot be disconnected before it is ready,
      // and the context keeps it. Closed as soon as it comes up, or the
      // server would run a stream of ours until the connection ends.
      pa_stream_set_state_callback(stream_.get(), &StreamCore::close_when_ready, nullptr);
    } else {
      pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
      // A stream that has already failed or ended has nothing to disconnect, so only a ready one
      // is.
      if (pa_stream_get_state(stream_.get()) == PA_STREAM_READY) pa_stream_disconnect(stream_.get());
    }
    stream_.reset();
  }

  // With the loop lock held: `connect` gets the new stream and the server's
  // sample format, installs its data callback and connects; then waits for READY.
  template <typename Connect>
  DeviceResult<void> open(const std::string& stream_name, Connect connect) {
    // Used as the prefix of the error messages, such as "open record stream: not connected to
    // PulseAudio".
    const std::string what = std::string("open ") + what_ + " stream";
    if (conn_->in_loop_thread())
      return unexpected(make_error(DeviceErrorKind::refused, what + ": called on the audio thread"));
    LoopLock lock(conn_->loop());
    if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY)
      return unexpected(make_error(DeviceErrorKind::unavailable, what + ": not connected to PulseAudio"));
    // Refuses zero or out-of-range rates and channel counts with a clear message before a stream
    // is created.
    if (!pa_sample_spec_valid(&spec_))
      return unexpected(make_error(DeviceErrorKind::refused, what + ": invalid sample rate or channel count"));
    pa_channel_map map;
    // The extending form accepts channel counts that the default layout does not define, and gives
    // the surplus channels auxiliary positions instead of failing.
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_.reset(pa_stream_new(conn_->context(), stream_name.c_str(), &spec_, &map));
    if (!stream_) return unexpected(error_from_code(pa_context_errno(conn_->context()), what));
    // Installed before the stream is connected, so that the change to READY or to a failure wakes
    // the wait below.
    pa_stream_set_state_callback(stream_.get(), &StreamCore::on_state, this);
    if (connect(stream_.get(), spec_) < 0) return unexpected(error_from_code(pa_context_errno(conn_->context()), what));
    // A failed stream must end the wait too, or a request the server rejects at once would still
    // take the whole time-out. The check after the wait tells the two outcomes apart.
    auto status = conn_->wait_locked(conn_->operation_timeout(), [&] {
      auto st = pa_stream_get_state(stream_.get());
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (status == Connection::WaitStatus::timed_out)
      return unexpected(make_error(DeviceErrorKind::timed_out, what + ": PulseAudio did not answer in time"));
    if (status == Connection::WaitStatus::dead || pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
      return unexpected(error_from_code(pa_context_errno(conn_->context()), what));
    // The server may have chosen the device, so the real name is read back. It is read once and
    // does not follow a later move of the stream.
    if (const char* name = pa_stream_get_device_name(stream_.get())) device_ = name;
    // Set last: a stream that breaks during opening is reported by the returned error, one that
    // breaks afterwards through on_error_.
    ready_.store(true);
    return {};
  }

  const std::string& device() const { return device_; }
  std::uint32_t rate() const { return spec_.rate; }
  std::uint32_t channels() const { return spec_.channels; }
  pa_threaded_mainloop* loop() const { return conn_->loop(); }

 private:
  // Loop thread, after the StreamCore is gone: only the stream itself is left.
  static void close_when_ready(pa_stream* s, void*) {
    // Other state changes leave the callback in place, to wait for READY. The user pointer is null
    // because there is no object left to refer to.
    if (pa_stream_get_state(s) != PA_STREAM_READY) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<StreamCore*>(ud);
    mark_loop_thread(self->conn_->loop());
    // Covers a stream ended by the server as well as one lost with its connection, and reports at
    // most once. `self` is used again after on_error_ returns, so the stream has to outlive that
    // call.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->ready_.load() && !self->error_reported_) {
      self->error_reported_ = true;
      if (self->on_error_) self->on_error_();
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  std::shared_ptr<Connection> conn_;
  std::function<void()> on_error_;
  pa_sample_spec spec_;
  const char* what_;
  StreamPtr stream_;
  std::string device_;
  // Written by the thread that opens the stream and read by on_state on the loop thread.
  std::atomic<bool> ready_{false};
  bool error_reported_ = false;  // loop thread
};

pa_stream_flags_t stream_flags(bool dont_move, bool timing = false) {
  // Asks the server to tune the device's own latency too, so that the total comes near the
  // requested buffer length. PA_STREAM_DONT_MOVE ties the stream to its device.
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (dont_move) flags |= PA_STREAM_DONT_MOVE;
  // Playback: the server keeps the timing current, so the latency can be read
  // (interpolated, without a round trip) from inside the write callback.
  if (timing) flags |= PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING;
  return static_cast<pa_stream_flags_t>(flags);
}

// Delivers recorded sound to on_data in whole frames of interleaved floats. The handlers run on
// the loop thread, so a slow one delays everything else on the connection, including other streams
// and replies.
class PulseRecordStream final : public audio::device::RecordStream {
 public:
  // The silence buffer holds a whole number of frames, so a hole delivered in pieces does not
  // split a frame. With 6 channels, 4096 % 6 is 4, which leaves 4092 samples or 682 frames.
  // `channels` must not be zero; open_record raises it to at least 1.
  PulseRecordStream(std::shared_ptr<Connection> conn, RecordCallbacks callbacks, std::uint32_t rate,
                    std::uint32_t channels)
      : on_data_(std::move(callbacks.on_data)), on_hole_(std::move(callbacks.on_hole)), zeros_(4096 - 4096 % channels, 0.0f),
        core_(std::move(conn), std::move(callbacks.on_error), rate, channels, "record") {}

  DeviceResult<void> open(const RecordStreamConfig& config, const std::string& device) {
    return core_.open(config.stream_name, [&](pa_stream* s, const pa_sample_spec& ss) {
      pa_stream_set_read_callback(s, &PulseRecordStream::on_read, this);
      // Narrows the recording to one playing stream. This has to be set before the stream is
      // connected.
      if (config.monitor_sink_input) pa_stream_set_monitor_stream(s, *config.monitor_sink_input);
      pa_buffer_attr attr;
      attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      // The fragment size is how much the server collects before it sends. 20 ms of stereo at
      // 48000 Hz is 960 frames of 8 bytes, so 7680 bytes. The fields set to -1 above leave the
      // choice to the server.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(config.fragment_ms * PA_USEC_PER_MSEC, &ss));
      return pa_stream_connect_record(s, device.empty() ? nullptr : device.c_str(), &attr,
                                      stream_flags(config.dont_move));
    });
  }

  std::string device_name() const override { return core_.device(); }
  std::uint32_t sample_rate_hz() const override { return core_.rate(); }
  std::uint32_t num_channels() const override { return core_.channels(); }

 private:
  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseRecordStream*>(ud);
    mark_loop_thread(self->core_.loop());
    const std::size_t channels = self->core_.channels();
    const std::size_t frame_bytes = sizeof(float) * channels;
    // One notification may cover several fragments, so the loop goes on until the buffer is empty.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      // Zero bytes means that nothing is buffered, and pa_stream_drop must not be called then.
      // That is why the loop ends here instead of falling through to the drop.
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      // Dividing first rounds down to whole frames: 7680 bytes of stereo are 960 frames and so
      // 1920 samples.
      const std::size_t nsamples = nbytes / frame_bytes * channels;
      if (self->on_data_) {
        if (data) {
          self->on_data_({static_cast<const float*>(data), nsamples});
        } else {
          // A hole in the recording: deliver silence so that the timeline stays intact.
          if (self->on_hole_) self->on_hole_(nsamples / channels);
          // A hole longer than the buffer is sent in pieces: 10000 stereo samples go out as 4096,
          // 4096 and 1808. on_hole_ came first and was given frames, here 5000, so a handler knows
          // the coming silence was not recorded.
          for (std::size_t done = 0; done < nsamples;) {
            std::size_t n = std::min(self->zeros_.size(), nsamples - done);
            self->on_data_({self->zeros_.data(), n});
            done += n;
          }
        }
      }
      // Releases the fragment. `data` points into the stream's memory, so this comes after the
      // handlers. It runs without a handler too, or the same fragment would be returned again.
      pa_stream_drop(s);
    }
  }

  std::function<void(std::span<const float>)> on_data_;
  std::function<void(std::size_t)> on_hole_;
  std::vector<float> zeros_;
  StreamCore core_;  // last: torn down first, so no callback sees the members above gone
};

// Pulls sound from on_need whenever the server asks for more. The handler runs on the loop thread
// and is expected to fill the whole span, because the whole span is sent whatever the handler did
// with it.
class PulsePlaybackStream final : public audio::device::PlaybackStream {
 public:
  PulsePlaybackStream(std::shared_ptr<Connection> conn, PlaybackCallbacks callbacks, std::uint32_t rate,
                      std::uint32_t channels)
      : on_need_(std::move(callbacks.on_need)),
        core_(std::move(conn), std::move(callbacks.on_error), rate, channels, "playback") {}

  DeviceResult<void> open(const PlaybackStreamConfig& config) {
    return core_.open(config.stream_name, [&](pa_stream* s, const pa_sample_spec& ss) {
      pa_stream_set_write_callback(s, &PulsePlaybackStream::on_write, this);
      pa_buffer_attr attr;
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      // The target length is how much sound the server tries to keep buffered. 40 ms of stereo at
      // 48000 Hz is 1920 frames of 8 bytes, so 15360 bytes. The other fields are left to the
      // server.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(config.latency_ms * PA_USEC_PER_MSEC, &ss));
      return pa_stream_connect_playback(s, config.device.empty() ? nullptr : config.device.c_str(), &attr,
                                        stream_flags(config.dont_move, true), nullptr, nullptr);
    });
  }

  std::string device_name() const override { return core_.device(); }
  std::uint32_t sample_rate_hz() const override { return core_.rate(); }
  std::uint32_t num_channels() const override { return core_.channels(); }

 private:
  static void on_write(pa_stream* s, size_t nbytes, void* ud) {
    auto* self = static_cast<PulsePlaybackStream*>(ud);
    mark_loop_thread(self->core_.loop());
    const std::size_t frame_bytes = sizeof(float) * self->core_.channels();
    // The library may offer a smaller block than requested, so several rounds can be needed to
    // satisfy one request.
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      std::size_t n = nbytes;
      // `n` goes in as the wanted size and comes back as the size of the block offered. A block
      // smaller than a frame cannot take a sample for each channel, so the loop ends.
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n < frame_bytes) break;
      n -= n % frame_bytes;
      std::span<float> out(static_cast<float*>(data), n / sizeof(float));
      if (self->on_need_) {
        // The delay is read anew for each block, since the blocks already written in this call are
        // heard first.
        self->on_need_(out, delay_until_heard(s));
      } else {
        // Without a handler silence is written, because the memory offered has no defined content.
        std::fill(out.begin(), out.end(), 0.0f);
      }
      // No free function is passed, since the block came from pa_stream_begin_write and belongs to
      // the stream.
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      // The minimum keeps the unsigned count from wrapping round if more was written than was
      // asked for.
      nbytes -= std::min(nbytes, n);
    }
  }

  // The time until a sample written now is heard: what the server holds for
  // the stream plus the device's own latency. 0 before the first timing report.
  static std::chrono::microseconds delay_until_heard(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    // A negative latency also gives 0, so handlers need not deal with negative times.
    if (pa_stream_get_latency(s, &usec, &negative) < 0 || negative) return {};
    return std::chrono::microseconds(usec);
  }

  std::function<void(std::span<float>, std::chrono::microseconds)> on_need_;
  // Destroyed before on_need_, which the write callback could otherwise still use.
  StreamCore core_;
};

// ---------------------------------------------------------------- the system

class PulseAudioSystem final : public audio::device::AudioSystem {
 public:
  // Makes no connection. The subscriber list is created once and handed to every Connection, so
  // subscribing works before the first one exists.
  PulseAudioSystem(const PulseOptions& options, core::LogSink& log)
      : options_(options), log_(log, "audio"), subs_(std::make_shared<Subscribers>()) {}

  // Control thread. Returns the live connection, connecting again when the
  // previous one is gone.
  DeviceResult<std::shared_ptr<Connection>> connection() {
    // Checked before taking mutex_: a caller on the loop thread holds the loop
    // lock, and a control thread holding mutex_ may be waiting for that lock.
    if (t_on_loop_thread)
      return unexpected(make_error(DeviceErrorKind::refused, "PulseAudio called on its own audio thread"));
    // Held during the whole attempt, so that callers arriving together share one connection
    // instead of each opening their own. They wait for as long as the attempt takes.
    std::lock_guard lock(mutex_);
    if (conn_ && conn_->ready()) return conn_;
    if (conn_) log_.info("PulseAudio connection lost; reconnecting");
    // Gives up the system's share only. Streams of the old connection keep it alive until they are
    // closed.
    conn_.reset();
    auto conn = std::make_shared<Connection>(options_, subs_);
    auto ok = conn->connect();
    if (!ok) return unexpected(std::move(ok).error());
    // Stored after success, so a failed attempt leaves nothing behind and the next call tries
    // again.
    conn_ = conn;
    return conn_;
  }

  DeviceResult<ServerInfo> server_info() override {
    auto conn = connection();
    if (!conn) return unexpected(std::move(conn).error());
    struct Q {
      pa_threaded_mainloop* loop;
      ServerInfo info;
      bool failed = false;
    } q{(*conn)->loop(), {}, false};
    // The lambda captures nothing, since it has to convert to a C function pointer; the query
    // travels as user data. A null info pointer is how the library reports failure here.
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
      auto* q = static_cast<Q*>(ud);
      if (!i) {
        q->failed = true;
      } else {
        q->info.server_name = i->server_name ? i->server_name : "";
        q->info.server_version = i->server_version ? i->server_version : "";
        q->info.default_sink_name = i->default_sink_name ? i->default_sink_name : "";
        q->info.default_source_name = i->default_source_name ? i->default_source_name : "";
        q->info.sample_rate_hz = i->sample_spec.rate;
      }
      pa_threaded_mainloop_signal(q->loop, 0);
    };
    auto r = (*conn)->run("server info", [&](pa_context* c) { return pa_context_get_server_info(c, cb, &q); }, q.failed);
    if (!r) return unexpected(std::move(r).error());
    return q.info;
  }

  // The list queries below differ in the C call and the converter. `issue` receives the matching
  // callback and user data from list(), so they cannot be paired wrongly here.
  DeviceResult<std::vector<SinkInfo>> sinks() override {
    return list<SinkInfo, pa_sink_info, &to_sink>("list sinks", [](pa_context* c, auto cb, void* ud) {
      return pa_context_get_sink_info_list(c, cb, ud);
    });
  }
  DeviceResult<std::vector<SourceInfo>> sources() override {
    return list<SourceInfo, pa_source_info, &to_source>("list sources", [](pa_context* c, auto cb, void* ud) {
      return pa_context_get_source_info_list(c, cb, ud);
    });
  }
  DeviceResult<std::vector<SinkInputInfo>> sink_inputs() override {
    return list<SinkInputInfo, pa_sink_input_info, &to_sink_input>(
        "list sink inputs", [](pa_context* c, auto cb, void* ud) { return pa_context_get_sink_input_info_list(c, cb, ud); });
  }
  DeviceResult<std::vector<SourceOutputInfo>> source_outputs() override {
    return list<SourceOutputInfo, pa_source_output_info, &to_source_output>(
        "list source outputs",
        [](pa_context* c, auto cb, void* ud) { return pa_context_get_source_output_info_list(c, cb, ud); });
  }
  DeviceResult<std::vector<CardInfo>> cards() override {
    return list<CardInfo, pa_card_info, &to_card>("list cards", [](pa_context* c, auto cb, void* ud) {
      return pa_context_get_card_info_list(c, cb, ud);
    });
  }

  DeviceResult<SourceInfo> source_by_name(const std::string& name) override {
    auto r = list<SourceInfo, pa_source_info, &to_source>("source " + name, [&](pa_context* c, auto cb, void* ud) {
      return pa_context_get_source_info_by_name(c, name.c_str(), cb, ud);
    });
    // The server answers an unknown name with an error, which becomes not_found on the way through
    // run(). The message given here is for an answer that succeeds without an item.
    return single(std::move(r), "no source named " + name);
  }
  DeviceResult<SinkInfo> sink_by_name(const std::string& name) override {
    auto r = list<SinkInfo, pa_sink_info, &to_sink>("sink " + name, [&](pa_context* c, auto cb, void* ud) {
      return pa_context_get_sink_info_by_name(c, name.c_str(), cb, ud);
    });
    return single(std::move(r), "no sink named " + name);
  }

  DeviceResult<void> set_default_source(const std::string& name) override {
    return control("set default source", [&](pa_context* c, auto cb, void* ud) {
      return pa_context_set_default_source(c, name.c_str(), cb, ud);
    });
  }
  DeviceResult<void> set_default_sink(const std::string& name) override {
    return control("set default sink", [&](pa_context* c, auto cb, void* ud) {
      return pa_context_set_default_sink(c, name.c_str(), cb, ud);
    });
  }
  DeviceResult<void> set_card_profile(const std::string& card, const std::string& profile) override {
    return control("set card profile", [&](pa_context* c, auto cb, void* ud) {
      return pa_context_set_card_profile_by_name(c, card.c_str(), profile.c_str(), cb, ud);
    });
  }

  DeviceResult<float> sink_input_volume(std::uint32_t index) override {
    auto info = sink_input(index);
    if (!info) return unexpected(std::move(info).error());
    return info->volume_linear;
  }

  // Sets the loudest channel to `linear` and keeps the ratios. With channels at 1.0 and 0.5, a
  // target of 0.2 gives 0.2 and 0.1. Negative values count as 0. The current volumes are queried
  // first, so one call makes two round trips.
  DeviceResult<void> set_sink_input_volume(std::uint32_t index, float linear) override {
    auto info = sink_input(index);
    if (!info) return unexpected(std::move(info).error());
    if (!info->volume_writable)
      return unexpected(make_error(DeviceErrorKind::refused, "the stream's volume is not writable"));
    // The stream's own channel volumes, scaled so that the loudest one gets
    // `linear`: a program's balance survives ducking and its restore.
    pa_cvolume volume;
    pa_cvolume_init(&volume);
    const auto& channels = info->channel_volumes_linear;
    // The channel list must fit PulseAudio's fixed array. Otherwise an even volume over at least
    // one channel is the starting point, and the scaling below then gives the channels the same
    // value.
    if (channels.empty() || channels.size() > PA_CHANNELS_MAX) {
      pa_cvolume_set(&volume, std::max<std::uint32_t>(info->num_channels, 1), PA_VOLUME_NORM);
    } else {
      volume.channels = static_cast<std::uint8_t>(channels.size());
      for (std::size_t c = 0; c < channels.size(); ++c)
        volume.values[c] = pa_sw_volume_from_linear(std::max(0.0, static_cast<double>(channels[c])));
    }
    pa_cvolume_scale(&volume, pa_sw_volume_from_linear(std::max(0.0, static_cast<double>(linear))));
    return control("set sink input volume", [&](pa_context* c, auto cb, void* ud) {
      return pa_context_set_sink_input_volume(c, index, &volume, cb, ud);
    });
  }

  // Does not connect. Events begin once some other call has opened a connection, and the handler
  // is dropped when the returned object is destroyed.
  DeviceResult<std::unique_ptr<audio::device::Subscription>> subscribe(AudioEventHandler handler) override {
    const std::uint64_t id = subs_->add(std::move(handler));
    return std::unique_ptr<audio::device::Subscription>(std::make_unique<SubscriptionImpl>(subs_, id));
  }

  DeviceResult<std::unique_ptr<audio::device::RecordStream>> open_record(const RecordStreamConfig& config,
                                                                        RecordCallbacks callbacks) override {
    std::string device = config.device;
    // Recording one playing stream means listening to the monitor source of the sink it plays on.
    // When the caller names no device, this finds the stream, then its sink by index, then that
    // sink's monitor.
    if (config.monitor_sink_input && device.empty()) {
      auto in = sink_input(*config.monitor_sink_input);
      if (!in) return unexpected(std::move(in).error());
      auto all = sinks();
      if (!all) return unexpected(std::move(all).error());
      for (const auto& s : *all)
        if (s.index == in->sink_index) device = s.monitor_source_name;
      // The stream may have moved or its sink may have been removed between the two queries.
      if (device.empty()) return unexpected(make_error(DeviceErrorKind::not_found, "the stream's sink is gone"));
    }
    auto conn = connection();
    if (!conn) return unexpected(std::move(conn).error());
    // At least one channel is passed because the stream's constructor divides by the count.
    auto stream = std::make_unique<PulseRecordStream>(*conn, std::move(callbacks), config.sample_rate_hz,
                                                      std::max<std::uint32_t>(config.num_channels, 1));
    auto ok = stream->open(config, device);
    // Leaving here destroys the stream object, whose teardown clears the callbacks and closes
    // whatever was set up on the server.
    if (!ok) return unexpected(std::move(ok).error());
    return std::unique_ptr<audio::device::RecordStream>(std::move(stream));
  }

  DeviceResult<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const PlaybackStreamConfig& config,
                                                                            PlaybackCallbacks callbacks) override {
    auto conn = connection();
    if (!conn) return unexpected(std::move(conn).error());
    auto stream = std::make_unique<PulsePlaybackStream>(*conn, std::move(callbacks), config.sample_rate_hz,
                                                        std::max<std::uint32_t>(config.num_channels, 1));
    auto ok = stream->open(config);
    if (!ok) return unexpected(std::move(ok).error());
    return std::unique_ptr<audio::device::PlaybackStream>(std::move(stream));
  }

 private:
  // Shared path of the list and single-object queries: get a connection, issue the call with a
  // query on this stack, and wait. Once run() has returned, no callback touches `q` any more, so
  // its items can be moved out without the loop lock.
  template <typename Out, typename In, Out (*Convert)(const In*), typename Issue>
  DeviceResult<std::vector<Out>> list(const std::string& what, Issue issue) {
    auto conn = connection();
    if (!conn) return unexpected(std::move(conn).error());
    using Q = ListQuery<Out, In, Convert>;
    Q q{(*conn)->loop(), {}, false};
    auto r = (*conn)->run(what.c_str(), [&](pa_context* c) { return issue(c, &Q::callback, &q); }, q.failed);
    if (!r) return unexpected(std::move(r).error());
    return std::move(q.items);
  }

  // Turns the answer to a query for one object into that object. An error passes through
  // unchanged, and an empty answer becomes not_found with the given message.
  template <typename T>
  static DeviceResult<T> single(DeviceResult<std::vector<T>> r, const std::string& missing) {
    if (!r) return unexpected(std::move(r).error());
    if (r->empty()) return unexpected(make_error(DeviceErrorKind::not_found, missing));
    return std::move(r->front());
  }

  // Shared path of the calls that change something. Success means that the server confirmed the
  // change, not merely that the request was sent.
  template <typename Issue>
  DeviceResult<void> control(const char* what, Issue issue) {
    auto conn = connection();
    if (!conn) return unexpected(std::move(conn).error());
    SuccessQuery q{(*conn)->loop(), false};
    return (*conn)->run(what, [&](pa_context* c) { return issue(c, &SuccessQuery::callback, &q); }, q.failed);
  }

  DeviceResult<SinkInputInfo> sink_input(std::uint32_t index) {
    auto r = list<SinkInputInfo, pa_sink_input_info, &to_sink_input>(
        "sink input", [&](pa_context* c, auto cb, void* ud) { return pa_context_get_sink_input_info(c, index, cb, ud); });
    return single(std::move(r), "no such stream");
  }

  PulseOptions options_;
  core::Logger log_;
  std::shared_ptr<Subscribers> subs_;
  // Guards conn_. Loop threads are turned away before they reach it.
  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

// Without require_connection this succeeds even when no server is running, and the first request
// makes the connection. With it, a failure is returned here and the system is discarded.
DeviceResult<std::shared_ptr<audio::device::AudioSystem>> connect_pulse_audio(const PulseOptions& options,
                                                                             core::LogSink& log) {
  auto system = std::make_shared<PulseAudioSystem>(options, log);
  if (options.require_connection) {
    auto conn = system->connection();
    if (!conn) return unexpected(std::move(conn).error());
  }
  return std::shared_ptr<audio::device::AudioSystem>(std::move(system));
}

}  // namespace omvi::platform::pulse
