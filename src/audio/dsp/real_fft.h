// RealFft: forward and inverse real FFT plans of one even size on KissFFT.
// Plans and their scratch are allocated at construction; the transforms
// allocate nothing. The inverse is not normalised: inverse(forward(x)) = size × x.
//
// Thread: one thread at a time per object.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace omvi::audio::dsp {

class RealFft {
 public:
  // `size` must be even and at least 2; throws std::invalid_argument otherwise
  // and std::bad_alloc when the plans cannot be made.
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  std::size_t size() const { return size_; }
  std::size_t num_bins() const { return size_ / 2 + 1; }

  // `time` holds size() samples, `bins` num_bins() values. Returns false (and
  // leaves the output untouched) when a buffer has the wrong length.
  bool forward(std::span<const float> time, std::span<std::complex<float>> bins) const;
  bool inverse(std::span<const std::complex<float>> bins, std::span<float> time) const;

 private:
  struct Plans;
  std::size_t size_;
  std::unique_ptr<Plans> plans_;
};

}  // namespace omvi::audio::dsp
