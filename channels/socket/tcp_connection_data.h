// CTcpConnectionData: cuts a stream of TCP message frames (a 4-byte XDR
// length, then the body) into messages for a server connection.
//
// A message that arrives whole within one read is handed out in place (it
// points into the connection's buffer until its next read); a longer one is
// assembled in the body buffer, which lives until the next message begins.
// The buffer grows with the bytes that arrive (reserve_body): a length from
// the wire alone never costs more than 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qnew.h"
#include "socket/connection_data.h"
#include "socket/message_frame.h"

// The body being assembled.
class CTcpMessageData : public QNew {
 public:
  ~CTcpMessageData();

  // Starts a body of `total` bytes with the n bytes at src: a body of up to
  // 65536 bytes gets its whole buffer (plus one zero byte) at once, a longer
  // one 64 KiB that doubles as its bytes need it. The bytes stored are
  // always followed by a zero. False when the buffer cannot be allocated.
  bool Init(int total, const char *src, int n);

  int remaining = 0;  // body bytes still missing
  char *buffer = nullptr;
  std::size_t capacity = 0;
};

// The length field being collected.
class CTcpMessageSizeData {
 public:
  int remaining = kFrameLengthSize;  // length bytes still missing
  char sizeBytes[kFrameLengthSize] = {};
  int flag = 0;  // 1 once a length arrived negative, until cleared
};

class CTcpConnectionData : public CConnectionData, public CTcpMessageData, public CTcpMessageSizeData {
 public:
  int BeginMessage() override;
  int ResetBuffer() override;
  void AppendMessageData(int kind) override;
  void AppendSizeData(int kind) override;
  void CompleteMessage(int kind) override;
  int ComputeMessageSize() override;
  int IsWholeMessageAvailable() override;
  int IsRestAvailable() override;
  int IsSizeAvailable() override;
  int GetMessageFlag() override;
  void ClearMessageFlag() override;
  int IsEndOfBody() override;
};
