/*
 * Keeps received messages in arrival order and moves their records round a cycle: pool or Create,
 * Assign, the list, perhaps a loan, then Recycle back to a pool or Destroy. A stored record is
 * owned by one place at a time: the list, handedOut or a pool. Allocation failures become return
 * values, except in the constructor, which throws CPfChanException.
 */
#include "runtime/received_msg_queue.h"

#include <cstring>
#include <new>

#include "runtime/pf_chan_exception.h"

namespace {
constexpr int kNoMessage = -11;
constexpr int kBufferTooSmall = -59923;
constexpr int kQueueNotCreated = -59988;

template <typename Records>
void destroy_all(Records &records) {
  for (CMsgBuffer *record : records) CMsgBuffer::Destroy(record);
  records.clear();
}
}  // namespace

// The handler covers the member initializers, where a container may already allocate. allocator is
// declared before the containers, so it is built before them and outlives them.
CReceivedMsgQueue::CReceivedMsgQueue() try
    : messages(RecordList::allocator_type(&allocator)),
      smallPool(Pool::allocator_type(&allocator)),
      mediumPool(Pool::allocator_type(&allocator)) {
} catch (const std::bad_alloc &) {
  throw CPfChanException(kQueueNotCreated, "");
}

CReceivedMsgQueue::~CReceivedMsgQueue() {
  destroy_all(messages);
  CMsgBuffer::Destroy(handedOut);
  destroy_all(smallPool);
  destroy_all(mediumPool);
}

CMsgBuffer *CReceivedMsgQueue::TakeRecord(int length) {
  Pool *pool = length <= kSmallMessage ? &smallPool : length <= kMediumMessage ? &mediumPool : nullptr;
  if (pool && !pool->empty()) {
    CMsgBuffer *record = pool->back();
    pool->pop_back();
    return record;
  }
  return CMsgBuffer::Create();
}

// Sorts by the length last held, not by capacity. A record whose Assign failed keeps its old
// length and so goes back to the pool it came from if there is room; a new one has length 0 and
// counts as small.
void CReceivedMsgQueue::Recycle(CMsgBuffer *record) {
  Pool *pool = nullptr;
  if (record->length <= kSmallMessage && smallPool.size() < kSmallPoolLimit) {
    pool = &smallPool;
  } else if (record->length > kSmallMessage && record->length <= kMediumMessage &&
             mediumPool.size() < kMediumPoolLimit) {
    pool = &mediumPool;
  }
  if (pool) {
    try {
      pool->push_back(record);
      return;
    } catch (const std::bad_alloc &) {
      // a pool that cannot grow frees the record instead
    }
  }
  CMsgBuffer::Destroy(record);
}

bool CReceivedMsgQueue::AddMessage(const void *data, int length) {
  if (length < 0) return false;
  CMsgBuffer *record = TakeRecord(length);
  if (!record) return false;
  if (!record->Assign(data, length)) {
    Recycle(record);
    return false;
  }
  try {
    messages.push_back(record);
  } catch (const std::bad_alloc &) {
    Recycle(record);
    return false;
  }
  return true;
}

int CReceivedMsgQueue::GetNextMessageSize() const {
  return messages.empty() ? kNoMessage : messages.front()->length;
}

int CReceivedMsgQueue::ReceiveMessageEx(char **out) {
  // Tested before the loan is touched: with an empty queue the caller's last pointer stays valid.
  if (messages.empty()) return kNoMessage;
  if (handedOut) Recycle(handedOut);
  handedOut = messages.front();
  messages.pop_front();
  *out = handedOut->data;
  return handedOut->length;
}

int CReceivedMsgQueue::ReceiveMessage(char *buffer, int bufferLength) {
  if (messages.empty()) return kNoMessage;
  CMsgBuffer *record = messages.front();
  int length = record->length;
  if (length > bufferLength) return kBufferTooSmall;
  if (length > 0) std::memcpy(buffer, record->data, static_cast<std::size_t>(length));
  messages.pop_front();
  Recycle(record);  // by the same rule as a loan, so long messages are not kept
  return length;
}
