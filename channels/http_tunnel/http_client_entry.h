// http_client_entry_t: one registered far receiver in the thread HTTP client
// table, stored there under two keys (its normalised connection string and
// its uuid). The primary server that took the registration creates it and
// puts the receiver's data messages back in sequence through it; the
// secondary client opened for the receiver frees it. Used on one thread.
#pragma once

#include <cstdint>

#include <conduo/response_loop.h>

#include "runtime/conduo_context.h"

class CHttpPrimaryServer;

struct http_stored_message_t {
  char *data;  // qaw_malloc'd copy
  int length;
};

struct http_client_entry_t {
  static constexpr int kRingSlots = 1024;

  char *replyString;        // os_strdup
  char *remoteId;           // os_strdup: the sender_id of the receiver's messages
  uint64_t delivered;       // sequence number last put into the owner's queue
  int pending;              // messages held in the ring
  http_stored_message_t **ring;  // kRingSlots slots, made on the first gap
  int position;             // slot of sequence delivered + 1
  ivo_response_handle_t gapTimer;
  CHttpPrimaryServer *owner;  // NULL once that server is gone
};

// A new entry owning copies of both strings; NULL when out of memory.
http_client_entry_t *http_client_entry_create(const char *replyString, const char *remoteId, CHttpPrimaryServer *owner);
// Removes the gap timer when one runs: false when the loop refused, the
// timer is forgotten all the same.
bool http_client_entry_stop_timer(http_client_entry_t *entry);
// Frees every stored message and the ring; the entry is in order again.
void http_client_entry_clear_ring(http_client_entry_t *entry);
// Frees the strings, the ring and the entry (its timer must be stopped).
void http_client_entry_free(http_client_entry_t *entry);

// Frees every entry of a closing client table, each once (two keys lead to
// each); their timers are stopped first.
void http_client_table_release(ThreadTable *table);
