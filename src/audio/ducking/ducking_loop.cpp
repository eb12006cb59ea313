#include "audio/ducking/ducking_loop.h"

#include <algorithm>
#include <set>

namespace omvi::audio::ducking {
namespace {

// Sets a stream's volume through the tap's gain table: announce, set, confirm
// (forgotten when the server refused, so the tap does not undo a gain that was
// never applied). `gain` is the factor relative to the saved volume.
void set_volume(const DuckingContext& ctx, std::uint32_t index, float volume, float gain) {
  if (ctx.gains) ctx.gains->announce(index, gain);
  const auto done = ctx.audio->set_sink_input_volume(index, volume);
  if (!ctx.gains) return;
  if (done)
    ctx.gains->confirm(index);
  else
    ctx.gains->forget(index);
}

std::vector<TurnedDownEntry> entries_of(const std::vector<DuckedSession>& list) {
  std::vector<TurnedDownEntry> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back({d.session.session_id, d.saved_volume});
  return out;
}

class DuckState {
 public:
  explicit DuckState(DuckingContext ctx) : ctx_(std::move(ctx)) {}

  void scan(float level) {
    auto sessions = list_other_audio_sessions(*ctx_.audio, ctx_.processes.get(), ctx_.own_pid);
    if (!sessions) return;  // the server is away: the next scan tries again
    const float gain = duck_gain(level);
    for (const auto& s : *sessions) {
      auto known = std::find_if(list_.begin(), list_.end(),
                                [&](const DuckedSession& d) { return d.session.instance_id == s.instance_id; });
      if (known != list_.end()) {
        // A stream that moved to another sink is found there after a crash
        // only under its new id: the record follows it (moves are rare).
        if (known->session.session_id != s.session_id) {
          known->session.session_id = s.session_id;
          if (ctx_.file) ctx_.file->store_ducked(entries_of(list_));
        }
        set_volume(ctx_, known->session.index, known->saved_volume * gain, gain);
        continue;
      }
      list_.push_back({s, s.volume});
      // Recorded before it is lowered: a crash from here on is repaired at the next start.
      if (ctx_.file) ctx_.file->store_ducked(entries_of(list_));
      set_volume(ctx_, s.index, s.volume * gain, gain);
    }
  }

  void restore() {
    if (list_.empty()) return;
    for (const auto& d : list_) set_volume(ctx_, d.session.index, d.saved_volume, 1.0f);
    list_.clear();
    if (ctx_.file) ctx_.file->store_ducked({});
  }

 private:
  DuckingContext ctx_;
  std::vector<DuckedSession> list_;
};

}  // namespace

float duck_gain(float level) { return std::max(level, kDuckFloor); }

void ducking_loop(core::Receiver<DuckCommand> commands, DuckingContext context) {
  const auto rescan = context.rescan;
  DuckState state(std::move(context));
  bool active = false;
  float level = 1.0f;
  for (;;) {
    // While off, wait without a limit (in long steps); while on, at most the rescan interval.
    auto next = commands.recv_for(active ? rescan : std::chrono::steady_clock::duration(std::chrono::hours(1)));
    if (!next) {
      if (next.error() == core::ChannelError::timeout) {
        if (active) state.scan(level);
        continue;
      }
      state.restore();  // closed
      return;
    }
    if (const auto* on = std::get_if<DuckOn>(&*next)) {
      active = true;
      level = on->level;
      state.scan(level);
    } else {
      active = false;
      state.restore();
    }
  }
}

void restore_turned_down(std::vector<TurnedDownEntry> entries, DuckingContext context) {
  auto sessions = list_other_audio_sessions(*context.audio, context.processes.get(), context.own_pid);
  std::set<std::string> restored;
  if (sessions) {
    for (const auto& s : *sessions) {
      auto entry = std::find_if(entries.begin(), entries.end(),
                                [&](const TurnedDownEntry& e) { return e.session_id == s.session_id; });
      if (entry == entries.end()) continue;
      (void)context.audio->set_sink_input_volume(s.index, entry->volume);
      if (context.gains) context.gains->forget(s.index);
      restored.insert(entry->session_id);
    }
  }
  std::erase_if(entries, [&](const TurnedDownEntry& e) { return restored.count(e.session_id) > 0; });
  if (context.file) context.file->store_leftovers(std::move(entries));
}

Ducking::Ducking(DuckingContext context) {
  auto [tx, rx] = core::make_unbounded_channel<DuckCommand>();
  sender_ = std::move(tx);
  thread_ = core::NamedThread("omvi-duck", [rx = std::make_shared<core::Receiver<DuckCommand>>(std::move(rx)),
                                            ctx = std::move(context)](std::stop_token) mutable {
    ducking_loop(std::move(*rx), std::move(ctx));
  });
}

Ducking::~Ducking() {
  sender_.reset();  // closes the channel: the thread restores and ends
  if (thread_.joinable()) thread_.join();
}

bool Ducking::send(DuckCommand command) { return sender_ && static_cast<bool>(sender_.try_send(std::move(command))); }

}  // namespace omvi::audio::ducking
