#include "audio/capture/block_pool.h"

namespace omvi::audio::capture {

BlockPool::BlockPool(std::size_t capacity) : capacity_(capacity) { blocks_.reserve(capacity_); }

std::shared_ptr<std::vector<float>> BlockPool::take(std::size_t length) {
  // Blocks are mostly dropped in the order they went out: the search starts
  // after the block taken last and usually ends at once.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t at = (next_ + i) % blocks_.size();
    if (blocks_[at].use_count() != 1) continue;
    // No one else holds it, so no one can copy it meanwhile. The copy's
    // increment (acquire-release) reads the last consumer's decrement: its
    // reads of the samples come before the writes to come. (A fence after
    // the relaxed use_count() would do too, but ThreadSanitizer does not see
    // fences.)
    std::shared_ptr<std::vector<float>> block = blocks_[at];
    next_ = at + 1;
    block->resize(length);
    return block;
  }
  auto block = std::make_shared<std::vector<float>>(length);
  if (blocks_.size() < capacity_) {
    blocks_.push_back(block);
    next_ = blocks_.size();
  }
  return block;
}

}  // namespace omvi::audio::capture
