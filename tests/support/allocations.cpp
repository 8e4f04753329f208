// The allocation probe and the guard pages of allocations.h.
#include "support/allocations.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace zabtest {
namespace {

// A guarded request: where it starts, and the mapping that holds it and its
// guard page.
struct GuardedBlock {
  uint8_t* start = nullptr;
  uint8_t* base = nullptr;
  size_t span = 0;
};

constexpr size_t kMaxGuardedBlocks = 512;
GuardedBlock guardedBlocks[kMaxGuardedBlocks];
size_t guardedInUse = 0;
bool guarding = false;

void NoteRequest(size_t size) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

// Null when the request cannot be guarded (no free row, no mapping); the
// caller then falls back to malloc.
void* GuardedAllocation(size_t size) {
  GuardedBlock* row = nullptr;
  for (GuardedBlock& candidate : guardedBlocks)
    if (candidate.start == nullptr) {
      row = &candidate;
      break;
    }
  if (row == nullptr) return nullptr;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t dataPages = (size + page - 1) / page * page;
  const size_t span = dataPages + page;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(mapped);
  if (::mprotect(base + dataPages, page, PROT_NONE) != 0) {
    ::munmap(mapped, span);
    return nullptr;
  }
  // A request of 0 bytes starts on the guard page itself: any access faults.
  *row = {base + dataPages - size, base, span};
  ++guardedInUse;
  return row->start;
}

// Requests that may still succeed while a FailingAllocations lives.
bool failing = false;
size_t allowedAllocations = 0;

}  // namespace

GuardPages::GuardPages() { guarding = true; }
GuardPages::~GuardPages() { guarding = false; }

FailingAllocations::FailingAllocations(size_t allowed) {
  allowedAllocations = allowed;
  failing = true;
}
FailingAllocations::~FailingAllocations() { failing = false; }

void* RecordedAllocation(size_t size) {
  NoteRequest(size);
  if (failing) {
    if (allowedAllocations == 0) throw std::bad_alloc();
    --allowedAllocations;
  }
  if (guarding)
    if (void* p = GuardedAllocation(size)) return p;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void ReleaseAllocation(void* p) noexcept {
  if (guardedInUse > 0)
    for (GuardedBlock& row : guardedBlocks)
      if (row.start != nullptr && row.start == p) {
        ::munmap(row.base, row.span);
        row = {};
        --guardedInUse;
        return;
      }
  std::free(p);
}

}  // namespace zabtest
