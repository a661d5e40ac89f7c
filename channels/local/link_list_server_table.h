// The process-wide table through which link-list clients find their server
// by index, and the trigger record that wakes a server's loop.
#pragma once

#include <atomic>

#include <conduo/response_loop.h>

#include "local/atomic_counter.h"

class CLinkListServer;

class CLinkListServerTable {
 public:
  // As many slots as the process setting max_ll_servers says.
  CLinkListServerTable();
  ~CLinkListServerTable() { Destroy(); }
  CLinkListServerTable(const CLinkListServerTable &) = delete;
  CLinkListServerTable &operator=(const CLinkListServerTable &) = delete;

  // The lowest free slot for `server`, or -1 when every slot is taken.
  int ClaimSlot(CLinkListServer *server);
  // The server of a live slot, with one more reference on it; NULL for an
  // index out of range or a slot whose server has gone.
  CLinkListServer *AcquireServer(int index);
  // Drops one reference; the new count. The reference that brings it to 0
  // decides the server's destruction.
  int ReleaseServer(int index);
  void Destroy();

  int Size() const { return size_; }

 private:
  // count: 0 free, 1 held by its server, 1 + k with k clients; -1 while a
  // claim stores the server pointer, so no client can see a slot whose
  // pointer is not yet published.
  struct Slot {
    CAtomicCounter count;
    std::atomic<CLinkListServer *> server{nullptr};
  };
  Slot *slots_ = nullptr;
  int size_ = 0;
};

// Built by the first conduo_pp_init, destroyed by the last conduo_pp_uninit.
extern CLinkListServerTable *g_linkListServerTable;
void link_list_server_table_start();
void link_list_server_table_stop();

// Ties the count of messages waiting in a server's queues (in a ring or
// behind it) to the trigger of the server's loop: set while the count is
// above 0.
class CLinkListTrigger {
 public:
  ivo_response_trigger_t *handle = nullptr;
  // Every post changes the count: it has a cache line of its own, so that
  // the loop's work on the neighbouring trigger does not pull it away.
  alignas(64) CAtomicCounter count;

  void Add();      // a message was accepted (a client's thread)
  void Remove(int32_t messages = 1);  // messages were handed out (server thread)
  void Refresh();  // before the owner is notified (server thread)

 private:
  void ResetUnlessCounted();
};
