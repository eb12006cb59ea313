/*
 * Builds the log chain: callers write to the background sink, which feeds a tee over the file and
 * standard error.
 */
#include "core/program_log.h"

namespace omvi::core {

// Members initialise in declaration order, which matters here: the tee takes raw pointers to the
// first two sinks, and the background sink refers to the tee.
ProgramLog::ProgramLog(const std::filesystem::path& data_dir, LogLevel min_level, std::uint64_t max_file_bytes)
    : file_(std::make_unique<FileLogSink>(data_dir / kFileName,
                                          FileLogOptions{.max_bytes = max_file_bytes, .num_rotated = 2,
                                                         .min_level = min_level})),
      stderr_(StderrLogSink::if_terminal(min_level)),
      tee_(std::make_unique<TeeLogSink>(std::vector<LogSink*>{file_.get(), stderr_.get()})),
      background_(std::make_unique<BackgroundLogSink>(*tee_)) {}

}  // namespace omvi::core
