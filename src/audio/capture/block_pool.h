// Sample blocks used again. A block handed out is shared with the consumers
// of a frame (a SampleBlock); once every copy but the pool's own has been
// dropped, on whatever thread, the pool hands the same block out again. A
// steady stream of frames then allocates nothing once the pool holds as many
// blocks as are out at once. Past `capacity` blocks out, a block is made for
// one use, as without a pool.
//
//   BlockPool pool(96);
//   std::shared_ptr<std::vector<float>> b = pool.take(480);  // stale samples
//   std::copy(chunk.begin(), chunk.end(), b->begin());
//   frame.mic = std::move(b);
//
// Consumers must hold the SampleBlock while they read its samples. The owner
// writes a block only between take() and handing it out. One thread at a time
// (the owner's).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace omvi::audio::capture {

class BlockPool {
 public:
  explicit BlockPool(std::size_t capacity);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of `length` samples that no one else holds. Its samples are
  // stale: the caller writes all of them. Allocates only while the pool grows
  // (or the block has held fewer samples) and past the capacity.
  std::shared_ptr<std::vector<float>> take(std::size_t length);

  // Blocks kept for use again (tests).
  std::size_t size() const { return blocks_.size(); }

 private:
  std::vector<std::shared_ptr<std::vector<float>>> blocks_;
  std::size_t capacity_;
  std::size_t next_ = 0;  // where the search for a free block starts
};

}  // namespace omvi::audio::capture
