#include "socket/proxy_reply.h"

#include <algorithm>
#include <cstring>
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
    int ready = 0;
    const int selected = sock_select(s, SELECT_READ, timeOutMs, &ready);
    if (selected == 0) fail(kNoReply, "");
    if (selected == SOCKET_ERROR) fail(kReadFailed, "");
    // Peeked, then taken up to the header's end only.
    char bite[kBite];
    const int peeked = sock_recv(s, bite, std::min(kBite, kProxyReplyHeaderCap - length), MSG_PEEK);
    if (peeked <= 0) {
      const int error = peeked < 0 ? WSAGetLastError() : 0;
      if (peeked < 0 && (error == kInterrupted || error == kWouldBlock)) continue;
      fail(kReadFailed, "");  // closed or failed
    }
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
