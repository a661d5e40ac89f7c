// Gathers one message frame for a writer that takes several buffers at once:
// the 4-byte length field (when one is given), then the parts from the last
// to the first, empty parts left out. A frame of up to kCopiedFrame bytes is
// copied into one block first (the kernel sends one buffer faster than the
// same bytes in several, and the copy costs less than the difference); a
// longer one goes in windows of up to 64 buffers, so that a frame of up to
// 63 parts goes out in one call.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/uio.h>

#include "socket/message_frame.h"

constexpr std::size_t kCopiedFrame = 4096;

// Moves a window of buffers past `sent` bytes: whole buffers drop out of
// it, a partly sent one starts at its first unsent byte.
inline void advance_buffers(iovec *&buffers, int &count, std::size_t sent) {
  while (count > 0 && sent >= buffers->iov_len) {
    sent -= buffers->iov_len;
    ++buffers;
    --count;
  }
  if (count > 0) {
    buffers->iov_base = static_cast<char *>(buffers->iov_base) + sent;
    buffers->iov_len -= sent;
  }
}

// `write(iovec *buffers, int count)` sends all of the window (it may advance
// the buffers) and answers 0, or a failure code, which ends the frame and is
// returned. `prefix` is NULL for a frame without a length field.
template <typename Write>
int write_frame(const char *prefix, int count, const int *lengths, const void *const *buffers, Write &&write) {
  std::size_t total = prefix ? kFrameLengthSize : 0;
  for (int i = 0; i < count && total <= kCopiedFrame; ++i) total += static_cast<std::size_t>(lengths[i]);
  if (total <= kCopiedFrame) {
    char block[kCopiedFrame];
    char *at = block;
    if (prefix) {
      std::memcpy(at, prefix, kFrameLengthSize);
      at += kFrameLengthSize;
    }
    for (int i = count - 1; i >= 0; --i) {
      if (lengths[i] == 0) continue;
      std::memcpy(at, buffers[i], static_cast<std::size_t>(lengths[i]));
      at += lengths[i];
    }
    iovec whole = {block, static_cast<std::size_t>(at - block)};
    return whole.iov_len > 0 ? write(&whole, 1) : 0;
  }
  constexpr int kWindow = 64;
  iovec window[kWindow];
  int used = 0;
  if (prefix) window[used++] = {const_cast<char *>(prefix), kFrameLengthSize};
  for (int i = count - 1; i >= 0; --i) {
    if (lengths[i] == 0) continue;
    window[used++] = {const_cast<void *>(buffers[i]), static_cast<std::size_t>(lengths[i])};
    if (used == kWindow) {
      if (int r = write(window, used)) return r;  // the frame is cut short on the wire
      used = 0;
    }
  }
  return used > 0 ? write(window, used) : 0;
}

// The slots of a frame for a sender that stops when the socket is full:
// slot `count` is the length field `prefix`, slots count-1 .. 0 the parts.
// Sends the slots from `top` down to 0, empty ones left out, in windows of
// up to 64 buffers through `send(iovec *window, int n, std::size_t *sent)`,
// which answers 0 when the whole window went, else its failure after
// *sent bytes. 0 when every slot went; otherwise the failure, with the
// first slot not wholly sent in *stopSlot and the bytes of it that went in
// *stopSent.
template <typename Send>
int send_frame_slots(int count, const int *lengths, const void *const *buffers, const char *prefix, int top,
                     Send &&send, int *stopSlot, int *stopSent) {
  constexpr int kWindow = 64;
  auto slotLength = [&](int slot) { return slot == count ? kFrameLengthSize : lengths[slot]; };
  int next = top;
  while (next >= 0) {
    iovec window[kWindow];
    int slotOf[kWindow];
    int used = 0;
    for (; next >= 0 && used < kWindow; --next) {
      if (slotLength(next) == 0) continue;
      const void *data = next == count ? prefix : buffers[next];
      window[used] = {const_cast<void *>(data), static_cast<std::size_t>(slotLength(next))};
      slotOf[used++] = next;
    }
    if (used == 0) break;
    std::size_t sent = 0;
    int r = send(window, used, &sent);
    if (r == 0) continue;
    int entry = 0;
    while (sent >= static_cast<std::size_t>(slotLength(slotOf[entry]))) sent -= slotLength(slotOf[entry++]);
    *stopSlot = slotOf[entry];
    *stopSent = static_cast<int>(sent);
    return r;
  }
  return 0;
}
