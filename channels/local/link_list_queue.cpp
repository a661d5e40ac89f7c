#include "local/link_list_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "local/link_list_server_table.h"
#include "platform/copy_bytes.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"

namespace {
constexpr int kNoMessage = -11;
constexpr int kMaxYields = 11;

// A message of the queue is one block: the record, and its bytes right
// behind it. Its capacity is the total rounded up to 64 bytes, so that a
// spare block fits more messages of about the same size.
constexpr long long kCapacityStep = 64;

void release_message(CMsgBuffer *message) { qaw_free(message); }  // its bytes go with it
}  // namespace

uint32_t CLinkListQueue::SpareSlotsFor(int32_t ringSize) {
  uint32_t slots = kFewestSpareSlots;
  while (slots < kMostSpareSlots && slots < static_cast<uint32_t>(ringSize)) slots *= 2;
  return slots;
}

CLinkListQueue::CLinkListQueue() : size_(g_settings.linkListArraySize) {
  ring_ = static_cast<CMsgBuffer **>(qaw_malloc(sizeof(CMsgBuffer *) * static_cast<std::size_t>(size_)));
  if (ring_) {
    for (int i = 0; i < size_; ++i) ring_[i] = nullptr;
  }
  const uint32_t slots = SpareSlotsFor(size_);
  spares_ = static_cast<CMsgBuffer **>(qaw_malloc(sizeof(CMsgBuffer *) * slots));
  if (spares_) spareMask_ = slots - 1;
  inUse_.Increment();
}

CLinkListQueue::~CLinkListQueue() {
  Clear();
  qaw_free(spares_);
}

void CLinkListQueue::AttachServer(CLinkListTrigger *trigger) {
  trigger_ = trigger;
  references_.Increment();
}

void CLinkListQueue::AttachClient() { references_.Increment(); }

int CLinkListQueue::UnreadCount() const {
  int unread = write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  return unread < 0 ? unread + size_ : unread;
}

bool CLinkListQueue::IsBusy() const {
  // The overflow count is lowered only after its message is in the ring, so
  // a queue is never seen idle while a message moves between the two.
  return inUse_.Get() == 1 || overflowCount_.load(std::memory_order_acquire) != 0 || UnreadCount() != 0;
}

// The indices stay where they are: they are equal on an idle queue, and
// moving them back to 0 could show the consumer a ring that seems to fill.
void CLinkListQueue::Reset() { inUse_.Increment(); }

// The read index seen last may be old: only a ring that looks full needs a
// fresh look, which keeps the consumer's cache line where it is.
bool CLinkListQueue::RingFull() {
  int32_t next = write_.load(std::memory_order_relaxed) + 1;
  if (next == size_) next = 0;
  if (next != readSeen_) return false;
  readSeen_ = read_.load(std::memory_order_acquire);
  return next == readSeen_;
}

void CLinkListQueue::PushToRing(CMsgBuffer *message) {
  int32_t at = write_.load(std::memory_order_relaxed);
  ring_[at] = message;
  write_.store(at + 1 == size_ ? 0 : at + 1, std::memory_order_release);
}

// The count falls only once its messages are in the ring: a queue is never
// seen idle while one moves, and the producer that finds it 0 finds the
// write side as the mover left it.
void CLinkListQueue::MoveOverflowIntoRing() {
  if (overflow_.empty()) return;
  while (!overflow_.empty() && !RingFull()) {
    PushToRing(overflow_.front());
    overflow_.pop_front();
  }
  overflowCount_.store(static_cast<int32_t>(overflow_.size()), std::memory_order_release);
}

int CLinkListQueue::Post(int flags, int count, const int *lengths, const void *const *buffers) {
  return Post(flags, count, lengths, buffers, count < 1 ? 0 : gathered_message_length(count, lengths, buffers));
}

// The trigger counts a message from its post on, wherever it waits, so the
// server's loop keeps coming back while any waits in the overflow.
int CLinkListQueue::Post(int flags, int count, const int *lengths, const void *const *buffers, long long total) {
  const bool overflowing = overflowCount_.load(std::memory_order_acquire) != 0;
  if (count == 0) {
    if (overflowing) TakeOverOverflow();
    return 0;
  }
  CMsgBuffer *message = NewMessage(flags, count, lengths, buffers, total);
  if (!message) {
    conduo_debug_log(this, 5, "LL client: Failed to post message - invalid message size.\n");
    return kNoMessage;
  }
  if (overflowing || RingFull()) return PostBehindOverflow(message);
  PushToRing(message);
  trigger_->Add();
  return 0;
}

// A message that finds the ring full, or others waiting before it. The
// yields while the overflow is at its limit leave the lock to the server.
int CLinkListQueue::PostBehindOverflow(CMsgBuffer *message) {
  const std::size_t limit = static_cast<std::size_t>(g_settings.linkListQueueSize);
  std::unique_lock<std::mutex> lock(overflowLock_);
  MoveOverflowIntoRing();
  for (int yields = 0; overflow_.size() >= limit && RingFull() && yields < kMaxYields; ++yields) {
    lock.unlock();
    os_sleep(0);
    lock.lock();
  }
  MoveOverflowIntoRing();
  bool queued = false;
  if (overflow_.empty() && !RingFull()) {
    PushToRing(message);
    queued = true;
  } else if (overflow_.size() < limit) {
    try {
      overflow_.push_back(message);
      overflowCount_.store(static_cast<int32_t>(overflow_.size()), std::memory_order_release);
      queued = true;
    } catch (const std::bad_alloc &) {
    }
  }
  if (queued) trigger_->Add();  // before the server can move and take it
  const bool overflowing = !overflow_.empty();
  lock.unlock();
  if (!queued) {
    release_message(message);
    conduo_debug_log(this, 5, "LL client: Failed to post message - reached queue limit.\n");
    return kNoMessage;
  }
  if (overflowing) os_sleep(0);  // a moment for the server to make room
  return 0;
}

// The parts are copied from the last to the first.
CMsgBuffer *CLinkListQueue::NewMessage(int flags, int count, const int *lengths, const void *const *buffers,
                                       long long total) {
  if (total <= 0) return nullptr;
  CMsgBuffer *message = TakeSpareBlock();
  if (message && message->capacity < total) {
    release_message(message);
    message = nullptr;
  }
  if (!message) {
    long long capacity = std::min<long long>((total + kCapacityStep - 1) / kCapacityStep * kCapacityStep, INT32_MAX);
    message = static_cast<CMsgBuffer *>(qaw_malloc(sizeof(CMsgBuffer) + static_cast<std::size_t>(capacity)));
    if (!message) return nullptr;
    message->data = reinterpret_cast<char *>(message + 1);
    message->capacity = static_cast<int32_t>(capacity);
  }
  message->length = static_cast<int32_t>(total);
  message->flags = flags;
  char *at = message->data;
  for (int i = count - 1; i >= 0; --i) {
    if (lengths[i] == 0) continue;
    copy_bytes(at, buffers[i], static_cast<std::size_t>(lengths[i]));
    at += lengths[i];
  }
  return message;
}

CMsgBuffer *CLinkListQueue::TakeSpareBlock() {
  uint32_t taken = sparesTaken_.load(std::memory_order_relaxed);
  if (taken == sparesPutSeen_ && taken == (sparesPutSeen_ = sparesPut_.load(std::memory_order_acquire)))
    return nullptr;
  CMsgBuffer *block = spares_[taken & spareMask_];
  sparesTaken_.store(taken + 1, std::memory_order_release);  // the slot is free again
  return block;
}

// The blocks waiting are counted from the producer's count as last seen,
// which is never ahead: the room they leave is never overrated.
void CLinkListQueue::Recycle(CMsgBuffer *message) {
  if (!message) return;
  const uint32_t put = sparesPut_.load(std::memory_order_relaxed);
  auto fits = [&] {
    uint32_t waiting = put - sparesTakenSeen_;
    return waiting <= spareMask_ && (int64_t{waiting} + 1) * message->capacity <= kSpareBytes;
  };
  if (message->capacity > kLargestSpareBlock ||
      (!fits() && (sparesTakenSeen_ = sparesTaken_.load(std::memory_order_acquire), !fits()))) {
    release_message(message);
    return;
  }
  spares_[put & spareMask_] = message;
  sparesPut_.store(put + 1, std::memory_order_release);
}

// Messages left in the overflow are moved by the server; their count on
// the trigger keeps it coming.
int CLinkListQueue::DetachClient() {
  inUse_.Decrement();
  return references_.Decrement();
}

// Never waits for the lock, so the server's loop never waits for a client:
// whoever holds it moves the overflow, and the trigger's count brings the
// server back for what is left.
void CLinkListQueue::TakeOverOverflow() {
  if (overflowCount_.load(std::memory_order_acquire) == 0) return;
  std::unique_lock<std::mutex> lock(overflowLock_, std::try_to_lock);
  if (lock.owns_lock()) MoveOverflowIntoRing();
}

int CLinkListQueue::GetHeadSize() const {
  if (pending == 0) return kNoMessage;
  return ring_[read_.load(std::memory_order_relaxed)]->length;
}

int CLinkListQueue::Pop(char **data) {
  if (pending == 0) return kNoMessage;
  Recycle(current_);
  int32_t at = read_.load(std::memory_order_relaxed);
  current_ = ring_[at];
  ring_[at] = nullptr;
  read_.store(at + 1 == size_ ? 0 : at + 1, std::memory_order_release);
  *data = current_->data;
  return current_->length;
}

void CLinkListQueue::Clear() {
  if (ring_) {
    for (int32_t at = read_.load(); at != write_.load(); at = at + 1 == size_ ? 0 : at + 1) {
      release_message(ring_[at]);
    }
    qaw_free(ring_);
    ring_ = nullptr;
  }
  release_message(current_);
  current_ = nullptr;
  for (CMsgBuffer *message : overflow_) release_message(message);
  overflow_.clear();
  for (uint32_t at = sparesTaken_.load(); at != sparesPut_.load(); ++at) release_message(spares_[at & spareMask_]);
  sparesTaken_.store(sparesPut_.load());
}
