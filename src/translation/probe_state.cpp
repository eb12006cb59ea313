/*
 * A probe moves from started to stamped to decided, and `pending_` holds it until either a pong or
 * the timer decides it. Whichever comes first clears `pending_` under the lock, so the other finds
 * nothing and a probe gets one verdict at most. On-time round trips feed the window from which the
 * next probe's allowance is computed.
 */
#include "translation/probe_state.h"

#include <algorithm>

namespace omvi::translation {

std::vector<std::uint8_t> probe_payload(std::uint64_t id) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return out;
}

std::optional<std::uint64_t> probe_id_of(std::span<const std::uint8_t> payload) {
  if (payload.size() != 8) return std::nullopt;
  std::uint64_t id = 0;
  // Widen before shifting: a byte promotes only to int, too narrow for shifts up to 56.
  for (int i = 0; i < 8; ++i) id |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  return id;
}

ProbeState::duration ProbeState::allowance_locked() const {
  if (rtt_window_.empty()) return settings_.min_allowance;
  std::vector<duration> sorted(rtt_window_.begin(), rtt_window_.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  // For an odd count both indexes meet (n = 5 gives 2 and 2); for an even one they are the middle
  // pair (n = 4 gives 1 and 2).
  duration lo = sorted[(n - 1) / 2];
  duration hi = sorted[n / 2];
  duration median = lo + (hi - lo) / 2;
  auto scaled = std::chrono::round<duration>(std::chrono::duration<double>(median) * settings_.factor);
  return std::max(settings_.min_allowance, scaled);
}

ProbeState::duration ProbeState::allowance() const {
  std::lock_guard lock(mutex_);
  return allowance_locked();
}

std::vector<ProbeState::duration> ProbeState::window() const {
  std::lock_guard lock(mutex_);
  return {rtt_window_.begin(), rtt_window_.end()};
}

std::optional<ProbeState::Probe> ProbeState::start(duration now) {
  std::lock_guard lock(mutex_);
  if (pending_) return std::nullopt;
  std::uint64_t id = ++counter_;
  duration allowance = allowance_locked();
  pending_ = Pending{id, now, std::nullopt, allowance};
  return Probe{id, allowance};
}

bool ProbeState::stamp_sent(std::uint64_t id, duration now) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->id != id || pending_->sent_at) return false;
  if (now > pending_->created_at + pending_->allowance) return false;
  pending_->sent_at = now;
  return true;
}

std::optional<ProbeVerdict> ProbeState::on_pong(std::span<const std::uint8_t> payload, duration now) {
  auto id = probe_id_of(payload);
  std::lock_guard lock(mutex_);
  if (!id || !pending_ || pending_->id != *id || !pending_->sent_at) return std::nullopt;
  // A pong time earlier than the stamp counts as a zero round trip.
  duration rtt = std::max(duration::zero(), now - *pending_->sent_at);
  ProbeVerdict verdict = ProbeVerdict::late;
  if (rtt <= pending_->allowance) {
    verdict = ProbeVerdict::on_time;
    rtt_window_.push_back(rtt);
    while (rtt_window_.size() > settings_.window_size) rtt_window_.pop_front();
  }
  pending_.reset();
  return verdict;
}

ProbeState::TimerStep ProbeState::timer_step(std::uint64_t id, duration now) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->id != id) return {};
  duration d = due(*pending_);
  // A stamp moves the due time, so a timer set from the creation time may wake early and must
  // sleep again.
  if (now < d) return {std::nullopt, d};
  ProbeVerdict verdict = pending_->sent_at ? ProbeVerdict::unanswered : ProbeVerdict::unsent;
  pending_.reset();
  return {verdict, std::nullopt};
}

}  // namespace omvi::translation
