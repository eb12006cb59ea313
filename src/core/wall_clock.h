// The wall clock (Unix time) as an injectable source. core::Clock is steady and
// measures waits; this one tells the date, for expiry times that other
// machines set or read (stored sessions, cached access tokens). Tests set it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace omvi::core {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Any thread.
  virtual std::chrono::system_clock::time_point now() const = 0;

  // Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
  // Any thread.
  std::uint64_t unix_seconds() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
};

// The system's clock.
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// A wall clock that reads what it was last set to (tests). Any thread.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::chrono::system_clock::time_point start) : now_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }
  void set(std::chrono::system_clock::time_point t) { now_.store(t.time_since_epoch().count()); }
  void set_unix_seconds(std::int64_t s) { set(std::chrono::system_clock::time_point(std::chrono::seconds(s))); }
  void advance(std::chrono::system_clock::duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<std::chrono::system_clock::rep> now_;
};

// The process's system wall clock.
inline WallClock& system_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

}  // namespace omvi::core
