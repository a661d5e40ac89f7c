/*
 * Sorts socket error codes into those that end a connection and the rest, and words the report of
 * a loss; snprintf cuts the text to the caller's size.
 */
#include "socket/connection_loss.h"

#include <cstdio>

bool connection_is_gone(int error) {
  switch (error) {
    case 10009:  // WSAEBADF
    case 10038:  // WSAENOTSOCK
    case 10050:  // WSAENETDOWN
    case 10051:  // WSAENETUNREACH
    case 10052:  // WSAENETRESET
    case 10053:  // WSAECONNABORTED
    case 10054:  // WSAECONNRESET
    case 10057:  // WSAENOTCONN
    case 10058:  // WSAESHUTDOWN, and a broken pipe
    case 10060:  // WSAETIMEDOUT
    case 10064:  // WSAEHOSTDOWN
    case 10065:  // WSAEHOSTUNREACH
      return true;
    default:
      return false;
  }
}

void describe_connection_loss(std::size_t dropped, char *insert, std::size_t size) {
  if (dropped == 0) {
    std::snprintf(insert, size, "the connection is gone");
  } else {
    // One dropped message reads "1 queued message was dropped", three read "3 queued messages were
    // dropped".
    std::snprintf(insert, size, "the connection is gone: %zu queued message%s dropped", dropped,
                  dropped == 1 ? " was" : "s were");
  }
}
