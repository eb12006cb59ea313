// Counts heap allocations made through operator new between start and stop,
// for tests that check that a processing path allocates nothing. Linking
// allocation_counter.cpp replaces the global operator new of the program.
#pragma once

#include <cstddef>

namespace omvi::testing {

void start_counting_allocations();
// Returns the allocations counted since start_counting_allocations().
std::size_t stop_counting_allocations();

}  // namespace omvi::testing
