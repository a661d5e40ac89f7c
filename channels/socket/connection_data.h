// CConnectionData: the receive parser of a server connection. The
// connection reads into its own buffer, points readPtr at it, sets
// available, and drives the parser through the operations below, which cut
// the byte stream into messages. The parser never touches a socket.
//
// To consume n bytes is: readPtr += n, available -= n.
#pragma once

#include <cstddef>

class CConnectionData {
 public:
  CConnectionData() = default;
  CConnectionData(const CConnectionData &) = delete;
  CConnectionData &operator=(const CConnectionData &) = delete;
  virtual ~CConnectionData();

  // The size is known and fewer than messageSize bytes are available: they
  // start the body; consumed; returns their count.
  virtual int BeginMessage() = 0;
  // Before each read: message := NULL, available := 0; returns 0.
  virtual int ResetBuffer() = 0;
  // Mid-message. Kind 1: append all available bytes to the body; kind 2:
  // append exactly what the body still lacks (IsRestAvailable said so).
  virtual void AppendMessageData(int kind) = 0;
  // Collecting the size. Kind 1: the whole size is available; kind 2: take
  // everything, the size is still incomplete; kind 3: take what it lacks.
  virtual void AppendSizeData(int kind) = 0;
  // Kind 1: the whole message lies at readPtr (consumed); kind 2: the
  // assembled body is the message.
  virtual void CompleteMessage(int kind) = 0;
  // The size field is complete: turns it into messageSize and returns it.
  virtual int ComputeMessageSize() = 0;
  virtual int IsWholeMessageAvailable() = 0;
  virtual int IsRestAvailable() = 0;
  virtual int IsSizeAvailable() = 0;
  virtual int GetMessageFlag() = 0;
  virtual void ClearMessageFlag() = 0;
  // Right after ComputeMessageSize: non-zero when the size ends a body
  // instead of announcing a message.
  virtual int IsEndOfBody() = 0;

  // Non-zero once the stream cannot be cut any further (a length that has no
  // body size, a body that could not be allocated). The parser then takes
  // every further byte and completes no message; the connection closes.
  int IsBroken() const { return broken; }

  // Shared with the connection, which reads and writes them directly.
  int available = 0;          // received bytes not yet consumed, from readPtr
  int messageSize = 0;        // the current message's body length
  char *message = nullptr;    // the completed message
  char *readPtr = nullptr;    // read position in the connection's buffer

 protected:
  void Consume(int n) {
    readPtr += n;
    available -= n;
  }
  int broken = 0;
};

// Room in a body buffer for `needed` bytes (what the body holds once the
// next piece is in, and the zero after it) of a body announced as
// `announced` bytes. The room follows the bytes that really arrive, never
// the announcement alone: min(announced, 64 KiB) + 1 at first, then
// doubling, never beyond announced + 1. False when memory runs out; the old
// buffer then stays.
bool reserve_body(char **buffer, std::size_t *capacity, std::size_t needed, std::size_t announced);
