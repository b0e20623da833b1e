// failing_new.cpp: the replaced global operator new and delete of the dispatch tests.
// Every form goes through malloc and free, so that the sanitizers see allocation and
// release pair up; the nothrow forms can be made to fail (failing_new.h).
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_new {
namespace {
std::atomic<size_t> failSize{0};
}  // namespace

void FailNextNothrow(size_t size) { failSize.store(size); }
bool Armed() { return failSize.load() != 0; }

}  // namespace failing_new

namespace {

void* Allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateNothrow(size_t size) noexcept {
  size_t expected = size;
  if (size != 0 && failing_new::failSize.compare_exchange_strong(expected, 0)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateNothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateNothrow(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
