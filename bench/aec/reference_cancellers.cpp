/*
 * Adapts two library echo cancellers to the ChunkCanceller interface, and the two factories at the
 * end are the only way to get one. Both process methods cut a chunk into 10 ms frames, pass the
 * matching microphone and reference frames to the library, and write the result to the same offset
 * in the output. The adaptive state lives in the library objects and carries over from call to
 * call, so each instance should be fed one continuous stream in order.
 */
#include "bench/aec/reference_cancellers.h"
#include "audio/common/stream_format.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace omvi::audio::aec::bench {
namespace {

constexpr int kRateHz = static_cast<int>(omvi::audio::common::kStreamSampleRateHz);
constexpr int kFrame = 240;  // 10 ms

// Clamping first keeps the product within ±32767, so the narrowing cast cannot overflow. For
// example, 0.5 gives 16383.5, which rounds to 16384 in the default rounding mode, and 1.7 gives
// 32767.
std::int16_t to_pcm(float v) { return static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

class SpeexCanceller final : public ChunkCanceller {
 public:
  // filter_samples is the echo tail the filter can model, counted at the stream rate: 2400 samples
  // cover 100 ms.
  SpeexCanceller(int filter_samples, bool residual) {
    echo_ = speex_echo_state_init(kFrame, filter_samples);
    int rate = kRateHz;
    // A new echo state assumes 8 kHz until it is told otherwise.
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    if (residual) {
      // The preprocessor applies its echo suppression through the denoiser's gains,
      // so the denoiser stays on (its default settings).
      pre_ = speex_preprocess_state_init(kFrame, kRateHz);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    }
  }
  ~SpeexCanceller() override {
    // pre_ holds a pointer to echo_, so it is destroyed first. It stays null when no residual
    // suppression was requested.
    if (pre_) speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
  }
  void process(std::span<const float> mic, std::span<const float> ref, std::span<float> out) override {
    // Only whole frames are handled: with 500 samples, frames start at 0 and 240, and the last 20
    // output samples stay untouched.
    for (std::size_t f = 0; f + kFrame <= mic.size(); f += kFrame) {
      for (int i = 0; i < kFrame; ++i) {
        mic_[i] = to_pcm(mic[f + i]);
        ref_[i] = to_pcm(ref[f + i]);
      }
      speex_echo_cancellation(echo_, mic_, ref_, out_);
      // Runs in place after the cancellation, because it takes its residual echo estimate from the
      // state that call has just updated.
      if (pre_) speex_preprocess_run(pre_, out_);
      for (int i = 0; i < kFrame; ++i) out[f + i] = out_[i] / 32768.0f;
    }
  }

 private:
  SpeexEchoState* echo_ = nullptr;
  SpeexPreprocessState* pre_ = nullptr;
  std::int16_t mic_[kFrame], ref_[kFrame], out_[kFrame];
};

class WebRtcCanceller final : public ChunkCanceller {
 public:
  WebRtcCanceller() {
    webrtc::Config config;
    // The config takes ownership of the options allocated here.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    if (!apm_) throw std::runtime_error("webrtc: cannot create audio processing");
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm_->echo_cancellation()->Enable(true);
  }
  void process(std::span<const float> mic, std::span<const float> ref, std::span<float> out) override {
    const webrtc::StreamConfig stream(kRateHz, 1);
    for (std::size_t f = 0; f + kFrame <= mic.size(); f += kFrame) {
      // The reference frame goes in before the microphone frame, so the canceller already knows
      // the far-end signal when it looks for its echo.
      std::copy_n(ref.begin() + f, kFrame, rev_);
      const float* rev_src[1] = {rev_};
      float* rev_dst[1] = {rev_};
      if (apm_->ProcessReverseStream(rev_src, stream, stream, rev_dst) != 0) throw std::runtime_error("webrtc reverse");
      std::copy_n(mic.begin() + f, kFrame, cap_);
      const float* src[1] = {cap_};
      float* dst[1] = {cap_};
      // With echo cancellation on, the library expects a delay before every ProcessStream call.
      // Zero is enough here because delay-agnostic mode estimates the real one.
      apm_->set_stream_delay_ms(0);
      if (apm_->ProcessStream(src, stream, stream, dst) != 0) throw std::runtime_error("webrtc capture");
      std::copy_n(cap_, kFrame, out.begin() + f);
    }
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  float rev_[kFrame], cap_[kFrame];
};

}  // namespace

std::unique_ptr<ChunkCanceller> make_speex_canceller(int filter_samples, bool residual_suppressor) {
  return std::make_unique<SpeexCanceller>(filter_samples, residual_suppressor);
}
std::unique_ptr<ChunkCanceller> make_webrtc_canceller() { return std::make_unique<WebRtcCanceller>(); }

}  // namespace omvi::audio::aec::bench
