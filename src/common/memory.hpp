// Large working buffers that give their memory back to the system when they
// are freed.
//
// The C library keeps freed memory for later allocations.  A large block
// freed in the middle of the heap (a row that has outgrown its buffer, a
// hash table that has been rebuilt larger) stays resident until an
// allocation of a fitting size comes along, and an analysis whose buffers
// grow leaves such holes behind faster than it fills them.  Before a block of
// kReturnFrom bytes or more is freed, the whole pages inside it are
// therefore given back to the system (madvise MADV_DONTNEED on Linux: the
// pages stop counting as resident at once and read as zero when used again,
// which is what the C library's own trimming does to free memory).  The
// block itself is freed as usual, so the allocator's bookkeeping at its start
// and end is untouched.  Elsewhere nothing is given back early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Dornvex {
namespace detail {

// Blocks of at least this many bytes give their pages back when freed.
constexpr std::size_t kReturnFrom = std::size_t(64) << 10;

// Gives the whole pages within [p, p + bytes) back to the system; their
// contents are lost.
inline void return_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
  static const std::uintptr_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return static_cast<std::uintptr_t>(size > 0 ? size : 4096);
  }();
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last > first)
    madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first), MADV_DONTNEED);
#else
  (void)p;
  (void)bytes;
#endif
}

// Gives the free memory of the C library's heap back to the system, after
// an analysis has released many blocks of every size (glibc's malloc_trim;
// nothing elsewhere).
inline void return_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// operator new for a block of `bytes`, and its counterpart that first gives
// the pages of a large block back.
inline void* allocate_block(std::size_t bytes) { return ::operator new(bytes); }
inline void free_block(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes >= kReturnFrom) return_pages(p, bytes);
  ::operator delete(p);
}

// A standard allocator over allocate_block / free_block, for containers
// that grow large (each reallocation frees the old block).
template <typename T>
struct ReturningAllocator {
  using value_type = T;
  ReturningAllocator() = default;
  template <typename U>
  ReturningAllocator(const ReturningAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ReturningAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const ReturningAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace detail
}  // namespace Dornvex
