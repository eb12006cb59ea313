#include "audio/tap/duck_gains.h"

#include <algorithm>

namespace omvi::audio::tap {

namespace {
float inverse(float gain) { return 1.f / std::max(gain, kMinDuckGain); }
}  // namespace

void DuckGains::announce(std::uint32_t index, float gain) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[index];
  e.previous = e.pending ? std::max(e.previous, e.gain) : e.gain;
  e.gain = gain;
  e.pending = true;
  e.settled_at.reset();
}

void DuckGains::confirm(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  it->second.pending = false;
  it->second.settled_at = clock_.now() + kDuckSettle;
}

void DuckGains::forget(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.erase(index);
}

float DuckGains::compensation(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return 1.f;
  const Entry& e = it->second;
  const bool changing = e.pending || (e.settled_at && clock_.now() < *e.settled_at);
  if (changing) return std::min(inverse(e.previous), inverse(e.gain));
  return inverse(e.gain);
}

}  // namespace omvi::audio::tap
