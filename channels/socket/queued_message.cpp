/*
 * Stores outgoing messages as private copies until the socket takes them, and keeps count of what
 * has gone. A record is made whole or from a partly sent frame, then linked into a list; Gather
 * lists unsent ranges without changing anything, and after the write Consume is given the number
 * of bytes that went. Both walk the parts from current down to 0, so the bytes counted are those
 * gathered first.
 */
#include "socket/queued_message.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "socket/message_frame.h"

CQueuedMessage *CQueuedMessage::Create(int count, std::size_t bytes) {
  std::size_t parts = count > 0 ? static_cast<std::size_t>(count) : 0;
  void *block = qaw_malloc(sizeof(CQueuedMessage) + parts * sizeof(CQueuedMessagePart) + bytes);
  if (!block) return nullptr;
  auto *message = new (block) CQueuedMessage;
  auto *array = reinterpret_cast<CQueuedMessagePart *>(message + 1);
  message->parts = parts ? array : nullptr;
  message->count = static_cast<int32_t>(parts);
  // Without parts this is -1: the loops over parts then do nothing and IsSent is true at once.
  message->current = message->count - 1;
  message->next = nullptr;
  message->spare = reinterpret_cast<char *>(array + parts);
  for (std::size_t i = 0; i < parts; ++i) array[i] = CQueuedMessagePart{nullptr, 0, 0};
  return message;
}

CQueuedMessage *CQueuedMessage::CreateFromFrame(int count, const int *lengths, const void *const *buffers,
                                                const char *prefix, int top, int sent) {
  // With count 2, lengths {5, 7}, top 2 and sent 1, slot 2 is the prefix with 3 bytes left, and
  // the copies need 3 + 7 + 5 = 15 bytes.
  const int topLength = top == count ? kFrameLengthSize : lengths[top];
  auto bytes = static_cast<std::size_t>(topLength - sent);
  for (int i = top - 1; i >= 0; --i) bytes += static_cast<std::size_t>(lengths[i]);
  CQueuedMessage *message = Create(top + 1, bytes);
  if (!message) return nullptr;
  message->SetPart(top == count ? prefix : buffers[top], topLength, sent, top);
  for (int i = top - 1; i >= 0; --i) message->SetPart(buffers[i], lengths[i], 0, i);
  return message;
}

void CQueuedMessage::Destroy(CQueuedMessage *message) { qaw_free(message); }  // the copies live in the block

void CQueuedMessage::SetPart(const void *data, int length, int sent, int index) {
  // An empty slot takes no room and keeps length 0, so Gather and Advance pass over it.
  if (!data || length <= sent) return;
  CQueuedMessagePart &part = parts[index];
  part.data = spare;
  part.length = length - sent;
  part.sent = 0;
  std::memcpy(spare, static_cast<const char *>(data) + sent, static_cast<std::size_t>(part.length));
  spare += part.length;
}

void CQueuedMessage::SetProgress(int index, int bytes) {
  current = index;
  parts[index].sent += bytes;
}

int CQueuedMessage::Gather(iovec *out, int room) const {
  int used = 0;
  for (int i = current; i >= 0 && used < room; --i) {
    const CQueuedMessagePart &part = parts[i];
    if (part.Unsent() > 0) out[used++] = {const_cast<char *>(part.GetUnsent()), static_cast<std::size_t>(part.Unsent())};
  }
  return used;
}

std::size_t CQueuedMessage::Advance(std::size_t bytes) {
  std::size_t taken = 0;
  // With unsent parts of {5, 7} bytes and 9 to count, part 1 takes 7 and part 0 takes 2, leaving
  // current at 0 with 3 bytes unsent.
  for (; current >= 0; --current) {
    auto take = static_cast<int>(std::min<std::size_t>(bytes - taken, static_cast<std::size_t>(parts[current].Unsent())));
    SetProgress(current, take);
    taken += static_cast<std::size_t>(take);
    if (parts[current].Unsent() > 0) break;  // the bytes ran out inside this part
  }
  return taken;
}

bool CQueuedMessage::IsSent() const {
  for (int i = current; i >= 0; --i) {
    if (parts[i].Unsent() > 0) return false;
  }
  return true;
}

std::size_t CQueuedMessage::UnsentBytes() const {
  std::size_t bytes = 0;
  for (int i = current; i >= 0; --i) bytes += static_cast<std::size_t>(parts[i].Unsent());
  return bytes;
}

void CQueuedMessageList::PushBack(CQueuedMessage *message) {
  message->next = nullptr;
  if (tail) {
    tail->next = message;
  } else {
    head = message;
  }
  tail = message;
  ++size;
}

void CQueuedMessageList::DropFront() {
  CQueuedMessage *front = head;
  if (!front) return;
  head = front->next;
  // Otherwise the next PushBack would link onto the destroyed record.
  if (!head) tail = nullptr;
  --size;
  CQueuedMessage::Destroy(front);
}

void CQueuedMessageList::Clear() {
  while (head) DropFront();
}

std::size_t CQueuedMessageList::UnsentBytes() const {
  std::size_t bytes = 0;
  for (CQueuedMessage *m = head; m; m = m->next) bytes += m->UnsentBytes();
  return bytes;
}

int CQueuedMessageList::Gather(iovec *out, int room) const {
  int used = 0;
  for (CQueuedMessage *m = head; m && used < room; m = m->next) used += m->Gather(out + used, room - used);
  return used;
}

std::size_t CQueuedMessageList::Consume(std::size_t bytes) {
  std::size_t dropped = 0;
  while (head) {
    // For records of 6 and 4 unsent bytes, 8 drops the first and leaves 2 in the second. The loop
    // goes on at 0 bytes, so records with nothing to send are dropped too.
    bytes -= head->Advance(bytes);
    if (!head->IsSent()) break;
    DropFront();
    ++dropped;
  }
  return dropped;
}
