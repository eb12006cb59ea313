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

}  // namespace omvi::testing
