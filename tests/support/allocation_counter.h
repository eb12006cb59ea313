// Counts heap allocations made through operator new between start and stop, on
// any thread, for tests that check that a processing path allocates nothing.
// Linking allocation_counter.cpp (any program that links omvi::test_support
// and calls these) replaces the global allocation functions of the program, so
// such a program must not replace them itself.
#pragma once

#include <cstddef>

namespace omvi::testing {

void start_counting_allocations();
// Returns the allocations counted since start_counting_allocations().
std::size_t stop_counting_allocations();

// While it lives, the allocations of the thread that made it are left out of
// the count: a test that stands in for a producer (sending, waiting for what
// came out) counts only the work of the code under test. Not movable.
class UncountedThread {
 public:
  UncountedThread();
  ~UncountedThread();
  UncountedThread(const UncountedThread&) = delete;
  UncountedThread& operator=(const UncountedThread&) = delete;
};

}  // namespace omvi::testing
