// Hooks on a test binary's global operator new: a probe of the largest
// request, and guard pages behind every request so that a write one byte past
// a buffer faults at once. They count only in test files that put
// ZABTEST_RECORD_ALLOCATIONS() at namespace scope: it replaces that binary's
// global operator new and delete with the ones below.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace zabtest {

// The largest single operator new request since the probe was made, so a
// test can show that hostile sizes do not turn into huge allocations.
inline std::atomic<size_t> largestAllocation{0};

class AllocationProbe {
 public:
  AllocationProbe() { largestAllocation.store(0); }
  size_t Largest() const { return largestAllocation.load(); }
};

// While one lives, every request ends exactly where a page that can be
// neither read nor written begins. liblzo2 is not instrumented, so the
// sanitizers cannot see it run past a buffer; a guard page can. A request is
// then aligned only as well as its size allows (its end is on a page), so
// only byte buffers, and blocks whose size is a multiple of their alignment,
// may be allocated while a GuardPages lives: make the calls under test inside
// its scope and check their results after it.
class GuardPages {
 public:
  GuardPages();
  ~GuardPages();
  GuardPages(const GuardPages&) = delete;
  GuardPages& operator=(const GuardPages&) = delete;
};

// While one lives, the first `allowed` operator new requests from its making
// on succeed and every one after them throws std::bad_alloc, as when memory
// runs out part-way through a call.
class FailingAllocations {
 public:
  explicit FailingAllocations(size_t allowed);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

void* RecordedAllocation(size_t size);
void ReleaseAllocation(void* p) noexcept;

}  // namespace zabtest

#define ZABTEST_RECORD_ALLOCATIONS()                                                       \
  void* operator new(size_t size) { return zabtest::RecordedAllocation(size); }         \
  void* operator new[](size_t size) { return zabtest::RecordedAllocation(size); }       \
  void operator delete(void* p) noexcept { zabtest::ReleaseAllocation(p); }              \
  void operator delete[](void* p) noexcept { zabtest::ReleaseAllocation(p); }            \
  void operator delete(void* p, size_t) noexcept { zabtest::ReleaseAllocation(p); }      \
  void operator delete[](void* p, size_t) noexcept { zabtest::ReleaseAllocation(p); }
