/*
 * Replaces the global operator new and delete with malloc and free, and counts the allocations
 * made while a process-wide switch is on. Each replaced operator new goes through counted_alloc,
 * which checks the switch and a per-thread exemption before adding to a shared atomic counter.
 * Starting resets the counter and turns the switch on; stopping turns it off and reads the total.
 */
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
thread_local bool t_uncounted = false;

void* counted_alloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed) && !t_uncounted)
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null without having failed, so a request for zero bytes asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// Goes through counted_alloc so that nothrow allocations are counted too, and turns its bad_alloc
// into the null that callers of this form expect.
void* counted_alloc_nothrow(std::size_t size) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace omvi::testing {

void start_counting_allocations() {
  g_allocations = 0;
  g_counting = true;
}

std::size_t stop_counting_allocations() {
  g_counting = false;
  return g_allocations.load();
}

UncountedThread::UncountedThread() { t_uncounted = true; }
UncountedThread::~UncountedThread() { t_uncounted = false; }

}  // namespace omvi::testing

// The over-aligned forms keep the library's own implementation (aligned_alloc
// and free), which never meets these.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc_nothrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
