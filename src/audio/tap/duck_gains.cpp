#include "audio/tap/duck_gains.h"

#include <algorithm>

namespace omvi::audio::tap {

namespace {
float inverse(float gain) { return 1.f / std::max(gain, kMinDuckGain); }
// Enough for every change of the last kDuckHistory (ducking changes a stream a
// few times a second at most); the oldest go first when a burst passes it.
constexpr std::size_t kMaxChanges = 64;
}  // namespace

void DuckGains::announce(std::uint32_t index, float gain) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  History& changes = entries_[index];
  const float before = changes.empty() ? 1.f : changes.back().gain;
  changes.push_back(Change{before, gain, now});
  // A change is needed only while the tap may still ask about audio from
  // before its successor settled.
  while (changes.size() > kMaxChanges ||
         (changes.size() > 1 && changes[1].settled != time_point::max() && changes[1].settled + kDuckHistory < now))
    changes.pop_front();
}

void DuckGains::confirm(std::uint32_t index) {
  const auto settled = clock_.now() + kDuckSettle;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  // The server has the latest gain: every change announced so far is done.
  for (Change& c : it->second)
    if (c.settled == time_point::max()) c.settled = settled;
}

void DuckGains::forget(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.erase(index);
}

// The factor for audio delivered at `t`: the smaller inverse of every change
// still settling then, else the inverse of the gain in force.
float DuckGains::at(const History& changes, time_point t) {
  float held = inverse(changes.front().before);
  float settling = 0.f;  // 0: none
  for (const Change& c : changes) {
    if (c.announced > t) break;
    held = inverse(c.gain);
    if (t < c.settled) {
      const float f = std::min(inverse(c.before), inverse(c.gain));
      settling = settling == 0.f ? f : std::min(settling, f);
    }
  }
  return settling == 0.f ? held : settling;
}

float DuckGains::compensation(std::uint32_t index, time_point from, time_point to) const {
  if (to < from) std::swap(from, to);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end() || it->second.empty()) return 1.f;
  const History& changes = it->second;
  // The factor changes only where a change begins or settles.
  float f = at(changes, from);
  for (const Change& c : changes) {
    if (c.announced > from && c.announced <= to) f = std::min(f, at(changes, c.announced));
    if (c.settled > from && c.settled <= to) f = std::min(f, at(changes, c.settled));
  }
  return f;
}

float DuckGains::compensation(std::uint32_t index) const {
  const auto now = clock_.now();
  return compensation(index, now, now);
}

}  // namespace omvi::audio::tap
