/*
 * Keeps reference counts for servers in a fixed array of slots, and a loop's trigger in step with
 * a count of waiting messages. Both work through atomic counters, without a lock. A slot whose
 * count falls to 0 can be claimed again at once, its old pointer staying until then. Start and
 * stop are not synchronised, so the table must outlive its users.
 */
#include "local/link_list_server_table.h"

#include <new>

#include "runtime/conduo_context.h"

CLinkListServerTable *g_linkListServerTable = nullptr;

CLinkListServerTable::CLinkListServerTable() {
  int size = g_settings.maxLlServers;
  slots_ = new (std::nothrow) Slot[size > 0 ? size : 0];
  // Without memory, or with a setting of 0 or less, no index is in range and claims return -1.
  size_ = slots_ ? size : 0;
}

int CLinkListServerTable::ClaimSlot(CLinkListServer *server) {
  for (int i = 0; i < size_; ++i) {
    Slot &slot = slots_[i];
    if (!slot.count.CompareExchange(0, -1)) continue;
    slot.server.store(server, std::memory_order_release);
    slot.count.Set(1);  // now acquirable, with the pointer already visible
    return i;
  }
  return -1;
}

CLinkListServer *CLinkListServerTable::AcquireServer(int index) {
  if (index < 0 || index >= size_) return nullptr;
  Slot &slot = slots_[index];
  // A plain increment could revive a count that has just reached 0; the exchange fails if the
  // count moved, say from 2 to 1, and the loop reads it again.
  for (;;) {
    int32_t count = slot.count.Get();
    if (count <= 0) return nullptr;
    if (slot.count.CompareExchange(count, count + 1)) return slot.server.load(std::memory_order_acquire);
  }
}

int CLinkListServerTable::ReleaseServer(int index) {
  if (index < 0 || index >= size_) return 0;
  return slots_[index].count.Decrement();
}

void CLinkListServerTable::Destroy() {
  delete[] slots_;
  slots_ = nullptr;
  size_ = 0;
}

void link_list_server_table_start() {
  if (!g_linkListServerTable) g_linkListServerTable = new (std::nothrow) CLinkListServerTable;
}

void link_list_server_table_stop() {
  delete g_linkListServerTable;
  g_linkListServerTable = nullptr;
}

void CLinkListTrigger::Add() {
  // Only the step from 0 to 1 sets the trigger; later posts find it set.
  if (count.Increment() == 1) ivo_response_trigger_set(handle);
}

void CLinkListTrigger::Remove(int32_t messages) {
  if (count.Subtract(messages) == 0) ResetUnlessCounted();
}

void CLinkListTrigger::Refresh() {
  if (count.Get() == 0) ResetUnlessCounted();
}

// A producer may Add between our read of 0 and the reset, and its set would
// be wiped out: read again after the reset and put it back.
void CLinkListTrigger::ResetUnlessCounted() {
  ivo_response_trigger_reset(handle);
  if (count.Get() != 0) ivo_response_trigger_set(handle);
}
