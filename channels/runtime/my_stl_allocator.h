// The allocator of the library's standard containers: their memory comes
// from qaw_malloc like everything else the library allocates.
#pragma once

#include <cstddef>
#include <new>

#include "platform/memory.h"

class os_allocator_impl {
 public:
  virtual ~os_allocator_impl() = default;
  // `count` elements of `size` bytes; NULL on failure. The hint is not used.
  virtual void *Allocate(std::size_t count, std::size_t size, const void *hint) = 0;
  virtual void Free(void *block) = 0;
  virtual void *AllocateArray(std::size_t count, std::size_t size, const void *hint) = 0;
  virtual void FreeArray(void *block) = 0;
};

class CMyStlAllocator : public os_allocator_impl {
 public:
  void *Allocate(std::size_t count, std::size_t size, const void *) override { return Take(count, size); }
  void Free(void *block) override { qaw_free(block); }
  void *AllocateArray(std::size_t count, std::size_t size, const void *) override { return Take(count, size); }
  void FreeArray(void *block) override { qaw_free(block); }

 private:
  static void *Take(std::size_t count, std::size_t size) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;  // the product would wrap
    return qaw_malloc(count * size);
  }
};

// Lets a standard container allocate through an os_allocator_impl, which
// must outlive the container. Throws std::bad_alloc when it gives nothing,
// as the containers expect.
template <typename T>
class CStlAllocatorAdapter {
 public:
  using value_type = T;

  explicit CStlAllocatorAdapter(os_allocator_impl *impl) noexcept : impl_(impl) {}
  template <typename U>
  CStlAllocatorAdapter(const CStlAllocatorAdapter<U> &other) noexcept : impl_(other.impl()) {}

  T *allocate(std::size_t n) {
    void *block = impl_->AllocateArray(n, sizeof(T), nullptr);
    if (!block) throw std::bad_alloc();
    return static_cast<T *>(block);
  }
  void deallocate(T *block, std::size_t) noexcept { impl_->FreeArray(block); }

  os_allocator_impl *impl() const noexcept { return impl_; }
  template <typename U>
  bool operator==(const CStlAllocatorAdapter<U> &other) const noexcept { return impl_ == other.impl(); }
  template <typename U>
  bool operator!=(const CStlAllocatorAdapter<U> &other) const noexcept { return impl_ != other.impl(); }

 private:
  os_allocator_impl *impl_;
};
