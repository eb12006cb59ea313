#include "core/log.h"

namespace omvi::core {

namespace {
class NullLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view) noexcept override {}
};
}  // namespace

LogSink& null_log_sink() {
  static NullLogSink sink;
  return sink;
}

}  // namespace omvi::core
