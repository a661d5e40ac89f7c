/*
 * Manages the memory and the gap timer of the entries that stand for far receivers. An entry owns
 * its two strings, its ring and the messages stored there, while the owner pointer is merely
 * borrowed. Stopping the timer is a separate step that must come before the free, as the table
 * release does.
 */
#include "http_tunnel/http_client_entry.h"

#include <unordered_set>

#include "platform/memory.h"
#include "platform/os.h"

http_client_entry_t *http_client_entry_create(const char *replyString, const char *remoteId, CHttpPrimaryServer *owner) {
  auto *entry = static_cast<http_client_entry_t *>(qaw_malloc(sizeof(http_client_entry_t)));
  if (!entry) return nullptr;
  *entry = http_client_entry_t{os_strdup(replyString), os_strdup(remoteId), 0, 0, nullptr, 0, nullptr, owner};
  if (!entry->replyString || !entry->remoteId) {
    http_client_entry_free(entry);
    return nullptr;
  }
  return entry;
}

bool http_client_entry_stop_timer(http_client_entry_t *entry) {
  if (!entry->gapTimer) return true;
  bool removed = ivo_response_remove_wait_object(entry->gapTimer) >= 0;
  entry->gapTimer = nullptr;
  return removed;
}

void http_client_entry_clear_ring(http_client_entry_t *entry) {
  if (entry->ring) {
    for (int i = 0; i < http_client_entry_t::kRingSlots; ++i) {
      if (!entry->ring[i]) continue;
      qaw_free(entry->ring[i]->data);
      qaw_free(entry->ring[i]);
    }
    qaw_free(entry->ring);
  }
  // delivered keeps its value; slot 0 becomes the slot of delivered + 1 again.
  entry->ring = nullptr;
  entry->pending = 0;
  entry->position = 0;
}

void http_client_entry_free(http_client_entry_t *entry) {
  if (!entry) return;
  http_client_entry_clear_ring(entry);
  os_strdup_free(entry->replyString);
  os_strdup_free(entry->remoteId);
  qaw_free(entry);
}

void http_client_table_release(ThreadTable *table) {
  std::unordered_set<void *> entries;
  // Two receivers under two keys each are four table items but two set members, so neither is
  // freed twice.
  for (auto &item : *table) entries.insert(item.second);
  table->clear();
  for (void *value : entries) {
    auto *entry = static_cast<http_client_entry_t *>(value);
    http_client_entry_stop_timer(entry);
    http_client_entry_free(entry);
  }
}
