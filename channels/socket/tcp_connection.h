// CTcpConnection: one socket of a TCP or full-duplex server (an accepted
// connection, or the pseudo-connection that owns a listening socket and its
// accept event). It reads the socket into its own 10000-byte buffer and
// cuts the bytes into messages with its parser, keeping a receive state
// across reads. It registers nothing with the loop: its owner sets
// `socket`, `event`, `waitObject` and `owner` (and, in the full-duplex
// server, `accepted` and `associator`) and drives it on each read event:
//
//   while (connection->Receive())
//     while (connection->hasData)
//       if (connection->ProcessBuffer())
//         take GetMessage() / GetMessageSize() now: a message completed in
//         place lives in the buffer only until the next Receive
//   if (!connection->alive) remove the connection
//
// Used on the thread of its owner's loop only; no locks.
#pragma once

#include <conduo/response_loop.h>

#include "platform/sockets.h"
#include "runtime/destruction_safe_object.h"
#include "runtime/qnew.h"
#include "socket/connection_data.h"

class CHttpConnectionData;
class CPfChanServer;
class CSocketAssociator;

class CTcpConnection : public CDestructionSafeObject, public QNew {
 public:
  static constexpr int kBufferSize = 10000;
  // Any of these construction flags selects HTTP mode.
  static constexpr unsigned kHttpFlags = 0x16;
  // The length of the full-duplex hello, which IsNotPlainFirstMessage knows.
  static constexpr int kHelloLength = 25;

  enum State : int { NEW_MESSAGE = 1, MID_MESSAGE = 2, MID_MESSAGE_SIZE = 3, CLOSED = 4 };

  // The parser is a CHttpConnectionData in HTTP mode, else a
  // CTcpConnectionData. When it cannot be allocated the connection is
  // closed from the start (HasParser() is false) and never reads.
  CTcpConnection(unsigned flags, int isListener);
  ~CTcpConnection() override;  // destroys the parser, then Close

  // Reads once (through SSL, exactly, or plainly): 1 when bytes arrived.
  // 0 when nothing came, and for good once the connection closed.
  int Receive();
  // One step of the receive state machine over the bytes of the last read:
  // 1 when a whole message is ready.
  int ProcessBuffer();
  // Peeks at the socket: true when the waiting bytes are not a plain
  // full-duplex hello (25 bytes of letters, digits, '+', '_' and '=').
  bool IsNotPlainFirstMessage();
  // Closes the event, ends SSL and closes the socket as far as the
  // connection owns them, and tells the associator.
  void Close();
  // Detaches the associator and closes the socket gracefully, at once:
  // what the system holds still goes to the peer.
  void CloseSocket();

  bool HasParser() const { return data != nullptr; }
  char *GetMessage() const { return data->message; }
  int GetMessageSize() const { return data->messageSize; }
  int GetMessageFlag() { return data->GetMessageFlag(); }
  void ClearMessageFlag() { data->ClearMessageFlag(); }
  void SetFirstMessagePending(int pending) { firstMessagePending = pending; }
  void SetSslAllowed(int allowed) { sslAllowed = allowed; }
  int GetSslAllowed() const { return sslAllowed; }
  void SetAccepted(int value) { accepted = value; }
  void SetAssociator(CSocketAssociator *value) { associator = value; }
  CSocketAssociator *GetAssociator() const { return associator; }
  // The last read was a plain one that took less than the buffer holds: it
  // found the socket empty, and another read now would only block. (An SSL
  // read may leave plaintext in the session, an exact read stops short on
  // purpose.)
  bool LastReadDrained() const { return drained; }

  // Read and written directly by the owners.
  int hasData = 0;              // bytes of the last read wait for the parser
  int alive = 1;                // 0 once the peer closed or the connection failed
  int firstMessagePending = 1;  // cleared by the full-duplex server after the hello
  int prefixPeeked = 0;         // IsNotPlainFirstMessage decoded a length
  int peekedLength = 0;
  int sslAllowed = 1;
  SOCKET socket = INVALID_SOCKET;
  int state = NEW_MESSAGE;
  int prefixToRead = 4;  // exact reads: length bytes of the first message still to read
  int bodyToRead = 0;    // exact reads: its body bytes still to read; 0 = not started
  int accepted = 0;      // set by the full-duplex server: read the first message exactly
  int httpMode;
  ivo_event_t *event = nullptr;              // closed with the connection
  ivo_response_handle_t waitObject = nullptr;  // removed by the owner
  CPfChanServer *owner = nullptr;            // receives the error reports
  CSocketAssociator *associator = nullptr;   // not owned
  CConnectionData *data;                     // owned
  int sslWantWrite = 0;                      // the last SSL read must write first
  int isListener;

 private:
  bool drained = false;
  void PrepareRead();
  int ExactReadLimit();
  int ReceiveSsl();
  void SetClosed();

  int FrameStep();
  int NewMessageStep();
  int MidMessageStep();
  int MidSizeStep();
  int HttpDispatch();
  int HttpHeaderStep();
  void HttpSkipStep();
  void EndBrokenStream();

  void Report(int code, const char *insert, bool systemCall);

  CHttpConnectionData *httpData = nullptr;  // `data` in HTTP mode
  // One byte beyond the reads: the data of every read is followed by a
  // zero, so text read up to its terminator stays inside the buffer.
  char buffer[kBufferSize + 1];
};
