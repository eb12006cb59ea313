/*
 * Keeps one set of embedded models for the process behind a mutex and builds cancellers over it. A
 * request returns the cached pointer if there is one; otherwise the load runs on the blocking pool
 * and the coroutine resumes with its result. The factory awaits that request, then creates a
 * canceller. Either failure is logged and becomes an empty optional, not an error for the caller.
 */
#include "audio/pipeline/echo_models.h"

#include <mutex>
#include <string>

namespace omvi::audio::pipeline {
namespace {

namespace asio = boost::asio;
using ModelResult = Result<std::shared_ptr<const aec::EchoCancellerModel>, aec::AecError>;

std::mutex g_models_mutex;
std::shared_ptr<const aec::EchoCancellerModel> g_models;  // guarded by g_models_mutex

std::shared_ptr<const aec::EchoCancellerModel> cached_models() {
  std::lock_guard lock(g_models_mutex);
  return g_models;
}

// Blocking pool. Concurrent first loads wait for each other, so the models are
// built once.
ModelResult load_once() {
  std::lock_guard lock(g_models_mutex);
  // Checked again under the lock: a caller that saw an empty cache may have waited here while
  // another one loaded.
  if (g_models) return g_models;
  auto loaded = aec::EchoCancellerModel::load_embedded();
  if (loaded) g_models = *loaded;
  return loaded;
}

asio::awaitable<std::optional<aec::EchoCanceller>> build_canceller(core::Runtime* runtime, core::LogSink* log) {
  core::Logger logger(*log, "capture: echo");
  auto models = co_await shared_echo_models(*runtime);
  if (!models) {
    logger.warn("echo cancellation models did not load: " + models.error().message);
    co_return std::nullopt;
  }
  auto canceller = aec::EchoCanceller::create(std::move(*models));
  if (!canceller) {
    logger.warn("echo canceller not built: " + canceller.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*canceller);
}

}  // namespace

asio::awaitable<ModelResult> shared_echo_models(core::Runtime& runtime) {
  if (auto cached = cached_models()) co_return ModelResult(std::move(cached));
  ModelResult loaded = co_await runtime.run_blocking([] { return load_once(); });
  co_return loaded;
}

CancellerFactory embedded_canceller_factory(core::Runtime& runtime, core::LogSink& log) {
  return [runtime = &runtime, log = &log]() { return build_canceller(runtime, log); };
}

}  // namespace omvi::audio::pipeline
