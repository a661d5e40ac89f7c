/*
 * Keeps the calling thread's map from keys to associators in step with the tableKey that each
 * associator holds, and requests an associator's destruction when its last share is let go.
 */
#include "fullduplex/channel_table.h"

#include <new>

#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "socket/socket_associator.h"

bool channel_table_exists() { return thread_channel_table() != nullptr; }

bool channel_table_add(const char *key, CSocketAssociator *associator) {
  ThreadTable *table = thread_channel_table();
  if (!table || !key) return false;
  // Copied before the table changes, with the old key freed last, so a failed allocation changes
  // nothing and `key` may even point at the associator's own tableKey.
  char *copy = os_strdup(key);
  if (!copy) return false;
  try {
    (*table)[key] = associator;
  } catch (const std::bad_alloc &) {
    os_strdup_free(copy);
    return false;
  }
  os_strdup_free(associator->tableKey);
  associator->tableKey = copy;
  return true;
}

CSocketAssociator *channel_table_find(const char *key) {
  ThreadTable *table = thread_channel_table();
  if (!table || !key) return nullptr;
  auto entry = table->find(key);
  return entry == table->end() ? nullptr : static_cast<CSocketAssociator *>(entry->second);
}

void channel_table_remove(CSocketAssociator *associator) {
  if (!associator->tableKey) return;
  if (ThreadTable *table = thread_channel_table()) {
    auto entry = table->find(associator->tableKey);
    if (entry != table->end() && entry->second == associator) table->erase(entry);
  }
  os_strdup_free(associator->tableKey);
  associator->tableKey = nullptr;
}

void release_associator_share(CSocketAssociator *associator) {
  if (associator->shareCount > 0) --associator->shareCount;
  if (associator->shareCount > 0) return;
  // The entry goes first, so that channel_table_find cannot return an associator whose destruction
  // has been requested.
  channel_table_remove(associator);
  associator->RequestDestruction();
}
