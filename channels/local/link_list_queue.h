// CLinkListQueue: the messages of one link-list client on their way to the
// server. One producer (the client's thread) and one consumer (the server's
// loop thread) share a ring of message pointers through two indices,
// without a lock; messages that do not fit wait in an overflow FIFO that
// only the producer touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include <conduo/response_loop.h>

#include "local/atomic_counter.h"
#include "runtime/msg_buffer.h"
#include "runtime/qnew.h"

class CLinkListTrigger;

class CLinkListQueue : public QNew {
 public:
  // Built by the server for a client, inside the server's lock; the ring
  // has link_list_array_size slots. IsValid is false when it has no memory.
  CLinkListQueue();
  ~CLinkListQueue();
  CLinkListQueue(const CLinkListQueue &) = delete;
  CLinkListQueue &operator=(const CLinkListQueue &) = delete;
  bool IsValid() const { return ring_ != nullptr; }

  void AttachServer(CLinkListTrigger *trigger);
  void AttachClient(ivo_response_loop_t *clientLoop);
  // Whether a new client must not take this queue: a client is attached,
  // or messages of an earlier one are still on their way.
  bool IsBusy() const;
  // Makes an idle queue ready for a new client.
  void Reset();

  // Client side. 0, or -11 when the message cannot be queued. A count of 0
  // only moves waiting overflow messages into the ring.
  int Post(int flags, int count, const int *lengths, const void *const *buffers);
  // The client has gone: its retry timer is removed; the new reference count.
  int DetachClient();

  // Server side.
  int GetHeadSize() const;  // the oldest message's length while the batch lasts, else -11
  int Pop(char **data);     // hands the oldest message out; its length, or -11
  int UnreadCount() const;
  // Takes over the overflow of a client that detached before its messages
  // fitted into the ring, so that no accepted message is lost.
  void AdoptOrphanedOverflow();
  int ReleaseRef() { return references_.Decrement(); }
  // Frees every message still held; by the holder whose release returned 0.
  void Clear();

  int pending = 0;  // the server's current batch for this queue (server thread)

 private:
  bool RingFull() const;
  void PushToRing(CMsgBuffer *message);  // producer only, ring not full
  void MoveOverflowIntoRing();
  void SettleRetryTimer();
  static int RetryTimer(void *queue);

  std::atomic<int32_t> read_{0};   // written by the consumer
  std::atomic<int32_t> write_{0};  // written by the producer
  CAtomicCounter references_;
  CAtomicCounter inUse_;
  CMsgBuffer *current_ = nullptr;  // handed out last (consumer)
  CMsgBuffer **ring_ = nullptr;
  int32_t size_;
  CLinkListTrigger *trigger_ = nullptr;
  std::deque<CMsgBuffer *> overflow_;     // producer only
  std::atomic<int32_t> overflowCount_{0};  // its length, for IsBusy on other threads
  ivo_response_loop_t *clientLoop_ = nullptr;
  ivo_response_handle_t retryTimer_ = nullptr;
};
