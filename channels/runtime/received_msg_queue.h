// CReceivedMsgQueue: a server's FIFO of received messages, each a private
// copy, until the owner takes it. Records are recycled into two pools by
// the length they last held, so a steady stream of small and medium
// messages allocates nothing: small up to 256 bytes (at most 100000 spare
// records), medium up to 10240 bytes (at most 100); longer ones are freed.
//
// Used only on the server's loop thread; no locks.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "runtime/msg_buffer.h"
#include "runtime/my_stl_allocator.h"
#include "runtime/qnew.h"

class CReceivedMsgQueue : public QNew {
 public:
  static constexpr int kSmallMessage = 256;
  static constexpr int kMediumMessage = 10240;
  static constexpr std::size_t kSmallPoolLimit = 100000;
  static constexpr std::size_t kMediumPoolLimit = 100;

  // Throws CPfChanException (-59988) without a report when its list cannot
  // be made; the server that creates the queue reports it.
  CReceivedMsgQueue();
  ~CReceivedMsgQueue();
  CReceivedMsgQueue(const CReceivedMsgQueue &) = delete;
  CReceivedMsgQueue &operator=(const CReceivedMsgQueue &) = delete;

  // Copies one message to the back. False when it cannot be stored (out of
  // memory, or a negative length); the queue is unchanged then.
  bool AddMessage(const void *data, int length);
  // The length of the oldest message, or -11.
  int GetNextMessageSize() const;
  // Lends the oldest message: `*out` stays valid until the next
  // ReceiveMessageEx or the queue's end (the previous loan is recycled now).
  // Its length, or -11 with nothing changed.
  int ReceiveMessageEx(char **out);
  // Copies the oldest message into `buffer`: its length; -59923 when it is
  // longer than `bufferLength` (the message stays first); -11.
  int ReceiveMessage(char *buffer, int bufferLength);

  std::size_t SmallPoolSize() const { return smallPool.size(); }
  std::size_t MediumPoolSize() const { return mediumPool.size(); }

 private:
  using RecordList = std::deque<CMsgBuffer *, CStlAllocatorAdapter<CMsgBuffer *>>;
  using Pool = std::vector<CMsgBuffer *, CStlAllocatorAdapter<CMsgBuffer *>>;

  CMsgBuffer *TakeRecord(int length);
  void Recycle(CMsgBuffer *record);

  CMyStlAllocator allocator;
  RecordList messages;               // arrival order, front = oldest
  CMsgBuffer *handedOut = nullptr;   // the current loan
  Pool smallPool;
  Pool mediumPool;
};
