// The echo canceller's models for every capture of the process: loaded once,
// on the runtime's blocking pool, and shared; each capture builds its own
// per-stream canceller over them, which builds no ONNX Runtime session.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "audio/aec/echo_canceller.h"
#include "audio/aec/echo_canceller_model.h"
#include "audio/pipeline/processing_loop.h"
#include "core/log.h"
#include "core/result.h"
#include "core/runtime.h"

namespace omvi::audio::pipeline {

// The embedded models, loaded on `runtime`'s blocking pool at the first call
// that succeeds; later calls get the same models at once. A failed load is not
// kept: the next call tries again. Runtime thread.
boost::asio::awaitable<Result<std::shared_ptr<const aec::EchoCancellerModel>, aec::AecError>> shared_echo_models(
    core::Runtime& runtime);

// The canceller factory of a capture: EchoCanceller::create over
// shared_echo_models(); none (logged) when the models or the canceller cannot
// be built. `runtime` and `log` must outlive the factory. Runtime thread.
CancellerFactory embedded_canceller_factory(core::Runtime& runtime, core::LogSink& log);

}  // namespace omvi::audio::pipeline
