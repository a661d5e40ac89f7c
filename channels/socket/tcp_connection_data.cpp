/*
 * Gathers a 4-byte length and then its body from reads that may split either one anywhere. The
 * state machine in CTcpConnection picks the step: a body wholly in the read is handed out in
 * place, any other goes through BeginMessage and AppendMessageData. Once broken is set, no message
 * completes and the remaining input is discarded.
 */
#include "socket/tcp_connection_data.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

CTcpMessageData::~CTcpMessageData() { qaw_free(buffer); }

bool CTcpMessageData::Init(int total, const char *src, int n) {
  qaw_free(buffer);
  buffer = nullptr;
  remaining = 0;
  capacity = 0;
  // The extra byte holds the terminating zero.
  if (!reserve_body(&buffer, &capacity, static_cast<std::size_t>(n) + 1, static_cast<std::size_t>(total))) return false;
  std::memcpy(buffer, src, static_cast<std::size_t>(n));
  buffer[n] = '\0';
  remaining = total - n;
  return true;
}

int CTcpConnectionData::BeginMessage() {
  int n = available;
  if (!broken && !Init(messageSize, readPtr, n)) broken = 1;
  Consume(n);
  return n;
}

// Runs before every read, so a partly collected length or body must survive it.
int CTcpConnectionData::ResetBuffer() {
  message = nullptr;
  available = 0;
  return 0;
}

void CTcpConnectionData::AppendMessageData(int kind) {
  int len = kind == 1 ? available : kind == 2 ? CTcpMessageData::remaining : 0;
  len = std::min(len, available);
  if (len <= 0) return;
  if (broken) {
    Consume(len);  // a broken stream takes everything and yields nothing
    return;
  }
  len = std::min(len, CTcpMessageData::remaining);
  // messageSize has to stay unchanged between reads: with 100 in all and 60 missing, the new bytes
  // go to offset 40.
  const auto stored = static_cast<std::size_t>(messageSize - CTcpMessageData::remaining);
  const auto held = stored + static_cast<std::size_t>(len);
  if (!reserve_body(&buffer, &capacity, held + 1, static_cast<std::size_t>(messageSize))) {
    broken = 1;  // the old buffer stays, and is freed with the object
    Consume(len);
    return;
  }
  std::memcpy(buffer + stored, readPtr, static_cast<std::size_t>(len));
  buffer[held] = '\0';
  CTcpMessageData::remaining -= len;
  Consume(len);
}

void CTcpConnectionData::AppendSizeData(int kind) {
  int want = kind == 1 ? kFrameLengthSize : kind == 2 ? available : kind == 3 ? CTcpMessageSizeData::remaining : 0;
  int n = std::min({want, available, CTcpMessageSizeData::remaining});
  if (n <= 0) return;
  // If 3 length bytes came earlier, remaining is 1 and the last byte lands at offset 3.
  std::memcpy(sizeBytes + (kFrameLengthSize - CTcpMessageSizeData::remaining), readPtr, static_cast<std::size_t>(n));
  CTcpMessageSizeData::remaining -= n;
  Consume(n);
}

void CTcpConnectionData::CompleteMessage(int kind) {
  if (broken) return;
  if (kind == 1) {
    // No zero is written after this body, since the next frame's bytes may follow directly.
    message = readPtr;
    Consume(messageSize);
  } else if (kind == 2) {
    message = buffer;
  }
}

int CTcpConnectionData::ComputeMessageSize() {
  int32_t length = frame_length_decode(sizeBytes);
  // Negating this value would overflow; a length of -10 instead gives size 10 and sets flag.
  if (length == INT32_MIN) {
    broken = 1;  // no body has that size
    length = 0;
  } else if (length < 0) {
    length = -length;
    flag = 1;
  }
  messageSize = length;
  CTcpMessageSizeData::remaining = kFrameLengthSize;
  std::memset(sizeBytes, 0, sizeof sizeBytes);
  return messageSize;
}

// A zero length passes even with nothing available, giving an empty message.
int CTcpConnectionData::IsWholeMessageAvailable() { return !broken && available >= messageSize; }

int CTcpConnectionData::IsRestAvailable() { return !broken && available >= CTcpMessageData::remaining; }

int CTcpConnectionData::IsSizeAvailable() { return available >= CTcpMessageSizeData::remaining; }

int CTcpConnectionData::GetMessageFlag() { return flag; }

void CTcpConnectionData::ClearMessageFlag() { flag = 0; }

int CTcpConnectionData::IsEndOfBody() { return 0; }
