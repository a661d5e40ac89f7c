#include "socket/proxy_reply.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/last_error.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kReadFailed = -59941;
constexpr int kNoReply = -59943;
constexpr int kRefused = -59945;
constexpr int kInterrupted = 10004;
constexpr int kWouldBlock = 10035;
constexpr int kBite = 2048;

// One byte through the header-end detector: true when it completes
// CR LF CR LF. Any unexpected byte, a CR included, starts it again.
bool ends_header(int *state, char byte) {
  switch (*state) {
    case 0: *state = byte == '\r' ? 1 : 0; return false;
    case 1: *state = byte == '\n' ? 2 : 0; return false;
    case 2: *state = byte == '\r' ? 3 : 0; return false;
    default: *state = 0; return byte == '\n';
  }
}

// Waits at most `timeOutMs` for bytes, then receives up to `size` of them
// with `flags`: the count (at least 1), kNoReply when none came in time,
// kReadFailed when select or recv failed or the connection ended. A wakeup
// without a byte (a non-blocking socket) is waited out again, never spun on.
int receive_some(SOCKET s, char *into, int size, int flags, int timeOutMs) {
  for (;;) {
    int ready = 0;
    const int selected = sock_select(s, SELECT_READ, timeOutMs, &ready);
    if (selected == 0) return kNoReply;
    if (selected == SOCKET_ERROR) return kReadFailed;
    const int n = sock_recv(s, into, size, flags);
    if (n > 0) return n;
    const int error = n < 0 ? WSAGetLastError() : 0;
    if (n < 0 && (error == kInterrupted || error == kWouldBlock)) continue;
    return kReadFailed;
  }
}

}  // namespace

int read_proxy_reply_header(SOCKET s, char *buffer, int size, int timeOutMs) {
  int length = 0;  // header bytes taken from the socket
  int kept = 0;    // of them in the buffer
  int state = 0;
  buffer[0] = '\0';
  auto fail = [&](int code, const char *text) {
    buffer[kept] = '\0';
    throw CPfChanException(code, text);
  };
  for (;;) {
    // Peeked, then taken up to the header's end only.
    char bite[kBite];
    const int peeked = receive_some(s, bite, std::min(kBite, kProxyReplyHeaderCap - length), MSG_PEEK, timeOutMs);
    if (peeked < 0) fail(peeked, "");
    int take = 0;
    bool ended = false;
    while (take < peeked && !ended) ended = ends_header(&state, bite[take++]);
    if (sock_recv(s, bite, take, 0) != take) fail(kReadFailed, "");
    const int keep = std::min(take, size - 1 - kept);
    std::memcpy(buffer + kept, bite, static_cast<std::size_t>(keep));
    kept += keep;
    length += take;
    if (ended) {
      buffer[kept] = '\0';
      return length;
    }
    if (length == kProxyReplyHeaderCap) {
      buffer[kept] = '\0';
      const std::string status(buffer, std::strcspn(buffer, "\r\n"));
      const std::string why = " (a reply header longer than " + std::to_string(kProxyReplyHeaderCap) + " bytes)";
      fail(kRefused, (status + why).c_str());
    }
  }
}

std::unique_ptr<char[]> read_whole_proxy_reply_header(SOCKET s, int timeOutMs) {
  constexpr int kSize = kProxyReplyHeaderCap + 1;
  std::unique_ptr<char[]> header(new (std::nothrow) char[kSize]);
  if (!header) throw CPfChanException(kReadFailed, "no memory for the proxy's reply");
  read_proxy_reply_header(s, header.get(), kSize, timeOutMs);
  return header;
}

int skip_proxy_reply_body(SOCKET s, long long length, int timeOutMs) {
  char scrap[kBite];
  while (length > 0) {
    const int n = receive_some(s, scrap, static_cast<int>(std::min<long long>(length, kBite)), 0, timeOutMs);
    if (n < 0) return n;
    length -= n;
  }
  return 0;
}
