#include "socket/tcp_connection.h"

#include <algorithm>

#include "platform/last_error.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_server.h"
#include "socket/http_connection_data.h"
#include "socket/message_frame.h"
#include "socket/socket_associator.h"
#include "socket/tcp_connection_data.h"

// Traces at level 5; the arguments are not even evaluated while the log is off.
#define TRACE(...)                                            \
  do {                                                        \
    if (conduo_debug_enabled(5)) conduo_debug_log(this, 5, __VA_ARGS__); \
  } while (0)

namespace {

constexpr char kSource[] = "tcp_connection";
constexpr int kWouldBlock = 10035;
constexpr int kWouldBlockRaw = 11;  // EAGAIN, should a raw errno ever come through
constexpr int kConnectionReset = 10054;
constexpr int kRecvFailed = -59967;
constexpr int kSslReadFailed = -59902;
constexpr int kHttpParsingError = -59893;
constexpr int kWrongMessage = -59965;

bool is_hello_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
         c == '=';
}

}  // namespace

CTcpConnection::CTcpConnection(unsigned flags, int isListener)
    : httpMode(static_cast<int>(flags & kHttpFlags)), isListener(isListener) {
  if (httpMode) {
    httpData = new CHttpConnectionData;
    data = httpData;
  } else {
    data = new CTcpConnectionData;
  }
  if (!data) SetClosed();  // no parser: nothing is ever read
  buffer[0] = '\0';
}

CTcpConnection::~CTcpConnection() {
  delete data;
  data = nullptr;
  httpData = nullptr;
  Close();
}

// ---- reading ----

void CTcpConnection::PrepareRead() {
  hasData = 0;
  data->readPtr = buffer;
  // Only the byte after the data needs to be zero (set when bytes arrive);
  // the rest of the buffer is written over before anyone reads it.
  unsigned long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  data->ResetBuffer();
  if (state != MID_MESSAGE) data->messageSize = 0;
}

int CTcpConnection::Receive() {
  drained = false;
  if (!alive) return 0;  // a closed connection reads no more
  PrepareRead();
  if (associator && associator->HasSsl()) return ReceiveSsl();

  // Exact reads of the first message of an accepted full-duplex connection:
  // nothing past it is taken, so an SSL handshake that follows stays in the
  // socket.
  const bool exact = firstMessagePending && accepted;
  const bool prefixRead = exact && prefixToRead != 0;
  int limit = exact ? ExactReadLimit() : kBufferSize;
  if (limit == 0) return 0;  // the first message is all read; the rest waits for the owner

  int n = sock_recv(socket, buffer, limit, 0);
  const int error = WSAGetLastError();  // before any trace
  if (n > 0) {
    data->available = n;
    if (exact) (prefixRead ? prefixToRead : bodyToRead) -= n;
  }
  TRACE("%s(%d)\nAble to read %d bytes this time\n", kSource, 207, n);

  if (n == 0) {
    SetClosed();
    TRACE("\n%s(%d) connection was closed for socket %d\n", kSource, 233, socket);
    return 0;
  }
  if (n < 0) {
    if (error == kWouldBlock || error == kWouldBlockRaw) {
      TRACE("\n%s(%d) There is no data available on socket %d\n", kSource, 248, socket);
      return 0;
    }
    SetClosed();
    if (error == kConnectionReset) {
      TRACE("\n%s(%d) connection was closed for socket %d\n", kSource, 261, socket);
      return 0;
    }
    WSASetLastError(error);  // the error road refines the code by it
    Report(kRecvFailed, "while calling recv function, closing connection", true);
    return 0;
  }
  buffer[n] = '\0';
  hasData = 1;
  drained = !exact && n < limit;
  return 1;
}

// How much the next exact read may take: the rest of the first length
// field, then the rest of the first body, never more than the buffer
// holds. 0 once the first message is wholly read (also for an empty one:
// a recv of 0 bytes would look like the peer's close).
int CTcpConnection::ExactReadLimit() {
  if (prefixToRead != 0) return prefixToRead;
  if (bodyToRead == 0) bodyToRead = data->messageSize;
  return std::min(bodyToRead, kBufferSize);
}

int CTcpConnection::ReceiveSsl() {
  int n = associator->ReadSsl(buffer, kBufferSize);
  if (n > 0) {
    data->available = std::min(n, kBufferSize);
    buffer[data->available] = '\0';
    hasData = 1;
    return 1;
  }
  switch (n) {
    case 0:
      TRACE("\n%s(%d) There is no data available on socket %d\n", kSource, 302, socket);
      return 0;
    case -1:
      SetClosed();
      TRACE("\n%s(%d) connection was closed for socket %d\n", kSource, 315, socket);
      return 0;
    case -3:
      sslWantWrite = 1;
      TRACE("\n%s(%d) ssl want write for socket %d\n", kSource, 333, socket);
      return 0;
    default: {  // -2, and any other failure: never a byte count
      SetClosed();
      const char *text = associator->GetSslErrorText();
      Report(kSslReadFailed, text ? text : "", true);
      return 0;
    }
  }
}

void CTcpConnection::SetClosed() {
  alive = 0;
  state = CLOSED;
}

// ---- the receive state machine ----

int CTcpConnection::ProcessBuffer() {
  if (!hasData) return 0;
  int result = httpMode ? HttpDispatch() : FrameStep();
  if (data->IsBroken()) {
    EndBrokenStream();
    return 0;  // nothing the parser gave up on is a message
  }
  return result;
}

// Message frames, and the bodies of HTTP responses.
int CTcpConnection::FrameStep() {
  if (state == NEW_MESSAGE && !data->IsSizeAvailable()) {
    state = MID_MESSAGE_SIZE;
    TRACE("switching from NEW_MESSAGE to MID_MESSAGE_SIZE state\n");
    if (httpData) httpData->ResetSizeScan();  // IsSizeAvailable scans again in the mid-size step
  }
  int result;
  switch (state) {
    case NEW_MESSAGE:
      result = NewMessageStep();
      break;
    case MID_MESSAGE:
      result = MidMessageStep();
      break;
    case MID_MESSAGE_SIZE:
      result = MidSizeStep();
      break;
    default:
      TRACE("In default state doing nothing\n");
      result = 0;
      break;
  }
  if (data->available <= 0) hasData = 0;
  return result;
}

int CTcpConnection::NewMessageStep() {
  data->AppendSizeData(1);
  data->ComputeMessageSize();
  if (data->IsEndOfBody()) {
    if (httpData) httpData->ClearHeaderData();
    state = NEW_MESSAGE;
    return 0;
  }
  TRACE("In NEW_MESSAGE state\n\t-> current message length - %d bytes\n\t-> number of bytes available in buffer - %d "
        "bytes\n",
        data->messageSize, data->available);
  if (data->IsWholeMessageAvailable()) {
    data->CompleteMessage(1);
    state = NEW_MESSAGE;
    TRACE("Still in NEW_MESSAGE state\n");
    return 1;
  }
  data->BeginMessage();
  state = MID_MESSAGE;
  TRACE("switching from NEW_MESSAGE to MID_MESSAGE state\n");
  return 0;
}

int CTcpConnection::MidMessageStep() {
  TRACE("In MID_MESSAGE state\n\t-> next whole message length - %d bytes\n\t-> number of bytes available in current "
        "buffer - %d bytes\n",
        data->messageSize, data->available);
  if (data->IsRestAvailable()) {
    data->AppendMessageData(2);
    data->CompleteMessage(2);
    state = NEW_MESSAGE;
    TRACE("switching from MID_MESSAGE to NEW_MESSAGE state\n");
    return 1;
  }
  data->AppendMessageData(1);
  TRACE("Still in MID_MESSAGE state\n");
  return 0;
}

int CTcpConnection::MidSizeStep() {
  TRACE("In MID_MESSAGE_SIZE state\n\t-> number of bytes available in current buffer - %d bytes\n", data->available);
  if (!data->IsSizeAvailable()) {
    data->AppendSizeData(2);
    TRACE("Still in MID_MESSAGE_SIZE state\n");
    return 0;
  }
  data->AppendSizeData(3);
  data->ComputeMessageSize();
  if (data->IsEndOfBody()) {
    if (httpData) httpData->ClearHeaderData();
    state = NEW_MESSAGE;
    return 0;
  }
  if (data->IsWholeMessageAvailable()) {
    data->CompleteMessage(1);
    state = NEW_MESSAGE;
    TRACE("switching from MID_MESSAGE_SIZE to NEW_MESSAGE state\n");
    return 1;
  }
  data->BeginMessage();
  state = MID_MESSAGE;
  TRACE("switching from MID_MESSAGE_SIZE to MID_MESSAGE state\n");
  return 0;
}

// HTTP mode: by the parser's parse state.
int CTcpConnection::HttpDispatch() {
  switch (httpData->GetParseState()) {
    case CHttpConnectionData::kHeader:
      return HttpHeaderStep();
    case CHttpConnectionData::kChunked: {
      int result = FrameStep();
      if (result) data->messageSize -= 2;  // the chunk without the CR LF that ends it
      return result;
    }
    case CHttpConnectionData::kContentLength:
      return FrameStep();
    case CHttpConnectionData::kBodyEnd:
      HttpSkipStep();
      return 0;
    default:
      SetClosed();
      hasData = 0;
      Report(kHttpParsingError, "Http Parsing Error", false);
      return 0;
  }
}

int CTcpConnection::HttpHeaderStep() {
  int result = 0;
  if (!httpData->ScanHeaderEnd()) {
    httpData->AppendHeaderData(2);
  } else {
    httpData->AppendHeaderData(3);
    httpData->ClassifyHeader();
    httpData->DeliverHeader();
    state = NEW_MESSAGE;
    result = httpData->GetParseState() != CHttpConnectionData::kHeader;  // "100 Continue" is dropped
  }
  if (data->available <= 0) hasData = 0;
  return result;
}

// The CR LF after the last chunk, skipped once in all, also when its bytes
// come in separate reads.
void CTcpConnection::HttpSkipStep() {
  httpData->SkipBodyEnd();
  if (data->available <= 0) hasData = 0;
}

// The parser can cut no further (a length without a body size, a body that
// could not be allocated): the connection ends here.
void CTcpConnection::EndBrokenStream() {
  SetClosed();
  hasData = 0;
  Report(kWrongMessage, "the stream cannot be cut into messages, closing connection", false);
}

// ---- the first message ----

bool CTcpConnection::IsNotPlainFirstMessage() {
  constexpr int kPeekSize = kFrameLengthSize + kHelloLength;
  char peeked[kPeekSize];
  int n = sock_recv(socket, peeked, kPeekSize, MSG_PEEK);
  if (n < 0) n = 0;
  const char *examine = peeked;
  // The hello's bytes still in the socket: all 25 at first; on a later call
  // the exact read has taken the length field and perhaps part of the body,
  // and what follows the body belongs to the next message.
  int bodyLeft = kHelloLength;
  if (!prefixPeeked && n >= kFrameLengthSize) {
    prefixPeeked = 1;
    peekedLength = frame_length_decode(peeked);
    examine += kFrameLengthSize;
    n -= kFrameLengthSize;
  } else if (prefixPeeked && bodyToRead > 0) {
    bodyLeft = bodyToRead;
  }
  if (peekedLength != kHelloLength) return true;
  for (int i = 0; i < n && i < bodyLeft; ++i) {
    if (!is_hello_character(static_cast<unsigned char>(examine[i]))) return true;
  }
  return false;
}

// ---- closing ----

// The loop thread never waits for a peer that does not read: the system
// sends what it holds in the background.
void CTcpConnection::CloseSocket() {
  if (associator) associator->Detach();
  sock_close_graceful(socket);
  socket = INVALID_SOCKET;
}

void CTcpConnection::Close() {
  if (event) {
    ivo_event_close(event);  // ends the socket's selection on it
    event = nullptr;
  }
  if (socket != INVALID_SOCKET) {
    if (!associator) {
      CloseSocket();
    } else if (!associator->detached) {
      if (associator->HasSsl()) associator->CleanupSsl();
      CloseSocket();
    }
    // A detached associator's socket belongs to another object.
  }
  if (associator && !(owner && owner->IsDestroyRequested())) associator->Notify();
}

// `systemCall`: a failed call left the thread's last error, which refines
// the code; otherwise no stale error from an earlier call may.
void CTcpConnection::Report(int code, const char *insert, bool systemCall) {
  if (!owner) return;  // a connection without an owner (a test's) reports nothing
  if (systemCall) {
    owner->ReportError(code, insert);
  } else {
    owner->ReportOwnError(code, insert);
  }
}
