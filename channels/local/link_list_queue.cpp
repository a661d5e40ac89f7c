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
constexpr int kRetryIntervalMs = 200;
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

void CLinkListQueue::AttachClient(ivo_response_loop_t *clientLoop) {
  references_.Increment();
  clientLoop_ = clientLoop;
}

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
void CLinkListQueue::Reset() {
  clientLoop_ = nullptr;
  retryTimer_ = nullptr;
  inUse_.Increment();
}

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
  trigger_->Add();
}

void CLinkListQueue::MoveOverflowIntoRing() {
  while (!overflow_.empty() && !RingFull()) {
    PushToRing(overflow_.front());
    overflow_.pop_front();
    overflowCount_.fetch_sub(1, std::memory_order_release);
  }
}

int CLinkListQueue::Post(int flags, int count, const int *lengths, const void *const *buffers) {
  return Post(flags, count, lengths, buffers, count < 1 ? 0 : gathered_message_length(count, lengths, buffers));
}

int CLinkListQueue::Post(int flags, int count, const int *lengths, const void *const *buffers, long long total) {
  MoveOverflowIntoRing();
  if (count != 0) {
    CMsgBuffer *message = NewMessage(flags, count, lengths, buffers, total);
    if (!message) {
      conduo_debug_log(this, 5, "LL client: Failed to post message - invalid message size.\n");
      return kNoMessage;
    }
    if (overflow_.empty() && !RingFull()) {
      PushToRing(message);
    } else {
      const std::size_t limit = static_cast<std::size_t>(g_settings.linkListQueueSize);
      for (int yields = 0; overflow_.size() >= limit && RingFull() && yields < kMaxYields; ++yields) os_sleep(0);
      if (!RingFull()) Post(0, 0, nullptr, nullptr);
      bool queued = false;
      if (overflow_.size() < limit) {
        try {
          overflow_.push_back(message);
          overflowCount_.fetch_add(1, std::memory_order_release);
          queued = true;
        } catch (const std::bad_alloc &) {
        }
      }
      if (!queued) {
        release_message(message);
        conduo_debug_log(this, 5, "LL client: Failed to post message - reached queue limit.\n");
        return kNoMessage;
      }
    }
  }
  SettleRetryTimer();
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

// While messages wait in the overflow, the server is woken directly and a
// timer retries the move every 200 ms; once it is empty the timer goes.
void CLinkListQueue::SettleRetryTimer() {
  if (!overflow_.empty()) {
    ivo_response_trigger_set(trigger_->handle);
    os_sleep(0);
    if (!retryTimer_) retryTimer_ = ivo_response_add_timer(clientLoop_, RetryTimer, this, kRetryIntervalMs, 0);
  } else if (retryTimer_) {
    ivo_response_remove_wait_object(retryTimer_);
    retryTimer_ = nullptr;
  }
}

int CLinkListQueue::RetryTimer(void *queue) {
  static_cast<CLinkListQueue *>(queue)->Post(0, 0, nullptr, nullptr);
  return 0;
}

int CLinkListQueue::DetachClient() {
  if (retryTimer_) {
    ivo_response_remove_wait_object(retryTimer_);
    retryTimer_ = nullptr;
  }
  // Messages left in the overflow are the server's to move now: wake it.
  if (!overflow_.empty()) ivo_response_trigger_set(trigger_->handle);
  inUse_.Decrement();
  return references_.Decrement();
}

void CLinkListQueue::AdoptOrphanedOverflow() {
  // The producer's last act was lowering inUse, after its last use of the
  // overflow; no new producer can come while the overflow is not empty.
  if (inUse_.Get() != 0 || overflowCount_.load(std::memory_order_acquire) == 0) return;
  MoveOverflowIntoRing();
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
