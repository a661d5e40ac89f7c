// Thread-local slots. A slot holds one pointer per thread; slots are made
// afresh for every process context so that nothing outlives a full stop.
#pragma once

#include <pthread.h>

struct qtls_slot {
  pthread_key_t key;
  bool valid;
};

// `atThreadExit` is run with a thread's non-NULL value when that thread ends.
bool qtls_alloc(qtls_slot *slot, void (*atThreadExit)(void *) = nullptr);
void qtls_free(qtls_slot *slot);
void *qtls_get(const qtls_slot &slot);
bool qtls_set(const qtls_slot &slot, void *value);
