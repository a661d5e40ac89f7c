// A process-wide object created on first use: the first look needs no lock;
// creation happens once, under the object's own process-wide lock.
#pragma once

#include <atomic>
#include <mutex>

template <typename T>
T *lazy_instance(std::atomic<T *> &instance, std::mutex &lock, T *(*create)()) {
  T *object = instance.load(std::memory_order_acquire);
  if (object) return object;
  std::lock_guard<std::mutex> guard(lock);
  object = instance.load(std::memory_order_relaxed);
  if (!object) {
    object = create();
    instance.store(object, std::memory_order_release);
  }
  return object;
}
