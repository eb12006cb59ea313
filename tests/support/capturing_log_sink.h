// A log sink that keeps every line written to it ("area: message"), for tests
// that check what was logged. Any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace omvi::testing {

class CapturingLogSink final : public core::LogSink {
 public:
  void write(core::LogLevel, std::string_view area, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(area) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether some line holds `part`.
  bool contains(std::string_view part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // All lines, one per line, for failure messages.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace omvi::testing
