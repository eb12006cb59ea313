/*
 * Wraps a pair of KissFFT plans, one for each direction, made once in the constructor and freed
 * with the object. Both transforms check their buffer lengths first, then pass the caller's memory
 * straight to KissFFT without copying.
 */
#include "audio/dsp/real_fft.h"

#include <kissfft/kiss_fftr.h>

#include <climits>
#include <stdexcept>

namespace omvi::audio::dsp {

// The casts in forward() and inverse() depend on this layout.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>) && alignof(kiss_fft_cpx) <= alignof(std::complex<float>),
              "KissFFT's complex value must be laid out like std::complex<float>");

namespace {

struct KissFftrDeleter {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using KissFftrPtr = std::unique_ptr<kiss_fftr_state, KissFftrDeleter>;

KissFftrPtr make_plan(std::size_t size, bool inverse) {
  // With null memory arguments KissFFT allocates the plan itself, so the deleter must free it.
  KissFftrPtr plan(kiss_fftr_alloc(static_cast<int>(size), inverse ? 1 : 0, nullptr, nullptr));
  if (!plan) throw std::bad_alloc();
  return plan;
}

}  // namespace

struct RealFft::Plans {
  KissFftrPtr forward;
  KissFftrPtr inverse;
};

RealFft::RealFft(std::size_t size) : size_(size) {
  if (size < 2 || size % 2 != 0 || size > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("real FFT size must be even, at least 2 and fit an int");
  }
  plans_ = std::make_unique<Plans>(Plans{make_plan(size, false), make_plan(size, true)});
}

// These are defaulted here because Plans is incomplete in the header. A moved-from object has no
// plans left to transform with.
RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

// Const does not mean shareable: KissFFT writes to scratch inside the plan. For size 8, bins must
// hold 5 values.
bool RealFft::forward(std::span<const float> time, std::span<std::complex<float>> bins) const {
  if (time.size() != size_ || bins.size() != num_bins()) return false;
  kiss_fftr(plans_->forward.get(), time.data(), reinterpret_cast<kiss_fft_cpx*>(bins.data()));
  return true;
}

bool RealFft::inverse(std::span<const std::complex<float>> bins, std::span<float> time) const {
  if (time.size() != size_ || bins.size() != num_bins()) return false;
  kiss_fftri(plans_->inverse.get(), reinterpret_cast<const kiss_fft_cpx*>(bins.data()), time.data());
  return true;
}

}  // namespace omvi::audio::dsp
