/*
 * Guards pthread keys with a flag, so a slot that failed to allocate or was freed reads null and
 * refuses writes.
 */
#include "tls.h"

bool qtls_alloc(qtls_slot *slot, void (*atThreadExit)(void *)) {
  slot->valid = pthread_key_create(&slot->key, atThreadExit) == 0;
  return slot->valid;
}

void qtls_free(qtls_slot *slot) {
  // Deleting a key runs no atThreadExit; values still set are not released here.
  if (slot->valid) pthread_key_delete(slot->key);
  slot->valid = false;
}

void *qtls_get(const qtls_slot &slot) { return slot.valid ? pthread_getspecific(slot.key) : nullptr; }

bool qtls_set(const qtls_slot &slot, void *value) {
  return slot.valid && pthread_setspecific(slot.key, value) == 0;
}
