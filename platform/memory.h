// Heap services of the library. Every channel, connection and message buffer
// takes its memory here, so that one place decides how the library allocates.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string.h>

inline void *qaw_malloc(std::size_t size) { return std::malloc(size ? size : 1); }

// A failed reallocation returns NULL and leaves the old block untouched.
inline void *qaw_realloc(void *block, std::size_t size) { return std::realloc(block, size ? size : 1); }

inline void qaw_free(void *block) { std::free(block); }

// Overwrites a block that held a secret; unlike memset, never optimised away.
inline void qaw_wipe(void *block, std::size_t size) { explicit_bzero(block, size); }
