// CLinkListQueue: the messages of one link-list client on their way to the
// server. One producer (the client's thread) and one consumer (the server's
// loop thread) share a ring of message pointers through two indices,
// without a lock; messages that do not fit wait in an overflow FIFO behind
// it, which either side moves into the ring under a lock of its own, so
// that a message accepted there never waits for the producer to come back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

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
  bool IsValid() const { return ring_ != nullptr && spares_ != nullptr; }

  void AttachServer(CLinkListTrigger *trigger);
  void AttachClient();
  // Whether a new client must not take this queue: a client is attached,
  // or messages of an earlier one are still on their way.
  bool IsBusy() const;
  // Makes an idle queue ready for a new client.
  void Reset();

  // Client side. 0, or -11 when the message cannot be queued. A count of 0
  // only moves waiting overflow messages into the ring. Every message
  // accepted reaches the server, whatever the producer does next.
  int Post(int flags, int count, const int *lengths, const void *const *buffers);
  // The same, with `total` the parts' gathered_message_length (0 for a
  // count below 1).
  int Post(int flags, int count, const int *lengths, const void *const *buffers, long long total);
  // The client has gone; the new reference count.
  int DetachClient();

  // Server side.
  int GetHeadSize() const;  // the oldest message's length while the batch lasts, else -11
  int Pop(char **data);     // hands the oldest message out; its length, or -11
  int UnreadCount() const;
  // Moves waiting overflow messages into the ring as far as it has room,
  // unless the producer is at it.
  void TakeOverOverflow();
  int ReleaseRef() { return references_.Decrement(); }
  // Frees every message still held; by the holder whose release returned 0.
  void Clear();

  // Received messages leave their blocks for the producer's next posts, so
  // that a steady stream allocates nothing: blocks of up to 64 KiB, as many
  // as fit into about a mebibyte. The pool has a slot for every message a
  // full ring holds (at least 256, a power of two), so that a ring drained
  // at once still gives all its blocks back.
  static constexpr int32_t kLargestSpareBlock = 65536;
  static constexpr int64_t kSpareBytes = 1 << 20;
  static constexpr uint32_t kFewestSpareSlots = 256;
  static constexpr uint32_t kMostSpareSlots = 1 << 14;  // kSpareBytes of the smallest blocks
  static uint32_t SpareSlotsFor(int32_t ringSize);

 private:
  // The ring's write side: the producer's while the overflow is empty,
  // else the holder's of overflowLock_.
  bool RingFull();
  void PushToRing(CMsgBuffer *message);  // ring not full
  void MoveOverflowIntoRing();           // overflowLock_ held
  int PostBehindOverflow(CMsgBuffer *message);
  // The producer's: a message record with its bytes behind it, in a spare
  // block when one is big enough; NULL for a total of 0 or less (unusable
  // or no parts) or without memory.
  CMsgBuffer *NewMessage(int flags, int count, const int *lengths, const void *const *buffers, long long total);
  CMsgBuffer *TakeSpareBlock();
  // The consumer's: a message it has done with.
  void Recycle(CMsgBuffer *message);

  // The fields of each side lie apart from the other side's by more than a
  // cache line, wherever the record starts, so that a post and a pop do not
  // fight over one line (nor over one with the neighbours on the heap).
  // First what both read and nobody changes while a client posts.
  [[maybe_unused]] char apart0_[64];
  CMsgBuffer **ring_ = nullptr;
  int32_t size_;
  CLinkListTrigger *trigger_ = nullptr;
  CAtomicCounter references_;
  CAtomicCounter inUse_;
  [[maybe_unused]] char apart1_[64];

 public:
  int pending = 0;  // the server's current batch for this queue (consumer)

 private:
  // The consumer's.
  std::atomic<int32_t> read_{0};
  CMsgBuffer *current_ = nullptr;  // handed out last
  std::atomic<uint32_t> sparesPut_{0};
  uint32_t sparesTakenSeen_ = 0;
  [[maybe_unused]] char apart2_[64];

  // The producer's, and the ring's write side. readSeen_ is the read index
  // as it was seen last: the real one is never behind it, so the ring has
  // at least the room it shows. overflowCount_ is the overflow's length,
  // changed only under overflowLock_; while it is 0 the write side is the
  // producer's alone, and the consumer reads it beside the write index.
  std::atomic<int32_t> write_{0};
  std::atomic<int32_t> overflowCount_{0};
  int32_t readSeen_ = 0;
  std::atomic<uint32_t> sparesTaken_{0};
  uint32_t sparesPutSeen_ = 0;
  std::mutex overflowLock_;
  std::deque<CMsgBuffer *> overflow_;
  [[maybe_unused]] char apart3_[64];

  // Blocks on their way back from the consumer to the producer: slot
  // n & spareMask_ holds the n-th; sparesPut_ and sparesTaken_ count them.
  CMsgBuffer **spares_ = nullptr;
  uint32_t spareMask_ = 0;
};
