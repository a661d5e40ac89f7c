/*
 * Keeps message bytes in a growable heap block that is reused from one message to the next. Both
 * fill methods check their input and reserve room before copying, so a failure leaves the old
 * bytes and length, though flags has already changed.
 */
#include "runtime/msg_buffer.h"

#include <cstring>

#include "platform/memory.h"

long long gathered_message_length(int count, const int *lengths, const void *const *buffers) {
  if (count < 1) return 0;
  if (!lengths || !buffers) return -1;
  long long total = 0;
  // The sum is 64-bit and checked at each step, so it cannot wrap; a zero length may come with a
  // null buffer.
  for (int i = 0; i < count; ++i) {
    if (lengths[i] < 0 || (lengths[i] > 0 && !buffers[i])) return -1;
    total += lengths[i];
    if (total > INT32_MAX) return -1;
  }
  return total;
}

CMsgBuffer *CMsgBuffer::Create() {
  // Raw allocation without a constructor: release it through Destroy, not delete.
  auto *buffer = static_cast<CMsgBuffer *>(qaw_malloc(sizeof(CMsgBuffer)));
  if (buffer) *buffer = CMsgBuffer{nullptr, 0, 0, 0};
  return buffer;
}

void CMsgBuffer::Destroy(CMsgBuffer *buffer) {
  if (!buffer) return;
  buffer->FreeData();
  qaw_free(buffer);
}

bool CMsgBuffer::Reserve(int n) {
  if (capacity >= n) return true;
  void *grown = qaw_realloc(data, static_cast<std::size_t>(n));
  if (!grown) return false;  // the old block stays
  data = static_cast<char *>(grown);
  capacity = n;
  return true;
}

bool CMsgBuffer::Assign(const void *source, int n) {
  flags = 0;
  if (n < 0 || (n > 0 && !source) || !Reserve(n)) return false;
  if (n > 0) std::memcpy(data, source, static_cast<std::size_t>(n));
  length = n;
  return true;
}

bool CMsgBuffer::AssembleReversed(int newFlags, int count, const int *lengths, const void *const *buffers) {
  flags = newFlags;
  if (count < 1) return false;
  long long total = gathered_message_length(count, lengths, buffers);
  if (total <= 0 || !Reserve(static_cast<int>(total))) return false;
  char *at = data;
  // Copies the last piece first: "ab", "" and "cde" give "cdeab", length 5.
  for (int i = count - 1; i >= 0; --i) {
    if (lengths[i] == 0) continue;
    std::memcpy(at, buffers[i], static_cast<std::size_t>(lengths[i]));
    at += lengths[i];
  }
  length = static_cast<int32_t>(total);
  return true;
}

void CMsgBuffer::FreeData() {
  qaw_free(data);
  data = nullptr;
  capacity = 0;
  length = 0;
}
