// QNew: the allocation of every channel and connection object. A failed
// allocation yields NULL from the new-expression and runs no constructor.
#pragma once

#include <cstddef>

#include "platform/memory.h"

struct QNew {
  static void *operator new(std::size_t size) noexcept { return qaw_malloc(size); }
  static void operator delete(void *block) noexcept { qaw_free(block); }
};
