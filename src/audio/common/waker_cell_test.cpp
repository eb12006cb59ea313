#include "audio/common/waker_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace omvi::audio::common {
namespace {

class CountingWaker final : public WakeTarget {
 public:
  explicit CountingWaker(std::atomic<int>* foreign_frees = nullptr) : foreign_frees_(foreign_frees) {}
  ~CountingWaker() override {
    if (foreign_frees_ && std::this_thread::get_id() != owner_) foreign_frees_->fetch_add(1);
  }
  void wake() noexcept override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};

 private:
  std::atomic<int>* foreign_frees_;
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST(WakerCellTest, FiresOncePerRegistrationAndReleasesOnTheReaderSide) {
  WakerCell cell;
  auto a = std::make_shared<CountingWaker>();
  auto b = std::make_shared<CountingWaker>();
  cell.wake();  // nothing registered
  cell.register_waker(a);
  EXPECT_EQ(a.use_count(), 2) << "the cell keeps its own reference";
  cell.wake();
  cell.wake();
  EXPECT_EQ(a->wakes, 1) << "a registration fires once";
  EXPECT_EQ(a.use_count(), 2) << "waking only borrows the waker";

  cell.register_waker(a);
  cell.register_waker(b);
  EXPECT_EQ(a.use_count(), 1) << "replacing releases the old waker";
  cell.wake();
  EXPECT_EQ(a->wakes, 1);
  EXPECT_EQ(b->wakes, 1);

  cell.register_waker(b);
  cell.unregister_waker();
  EXPECT_EQ(b.use_count(), 1);
  cell.wake();
  EXPECT_EQ(b->wakes, 1) << "an unregistered waker is not woken";
}

// Two producers (the device callback and the worker) wake while the reader
// registers fresh wakers and drops them: no waker is freed off the reader's
// thread, and every registration a producer sees is woken once at most.
TEST(WakerCellTest, ProducersNeverFreeWakers) {
  WakerCell cell;
  std::atomic<int> foreign_frees{0};
  std::atomic<bool> stop{false};
  auto produce = [&] {
    while (!stop.load(std::memory_order_relaxed)) cell.wake();
  };
  std::thread audio(produce), worker(produce);
  for (int i = 0; i < 20000; ++i) {
    auto w = std::make_shared<CountingWaker>(&foreign_frees);
    cell.register_waker(w);
    if (i % 3 == 0) cell.register_waker(w);
    if (i % 2 == 0) cell.unregister_waker();
    EXPECT_LE(w->wakes.load(), 2);
  }
  cell.unregister_waker();
  stop = true;
  audio.join();
  worker.join();
  EXPECT_EQ(foreign_frees.load(), 0);
}

}  // namespace
}  // namespace omvi::audio::common
