// The reply header of an HTTP proxy, read from a connection whose next
// bytes belong to the channel that the proxy carries (a CONNECT tunnel) or
// to the reply's own body.
#pragma once

#include <memory>

#include "platform/sockets.h"

// The longest reply header that a proxy may send.
constexpr int kProxyReplyHeaderCap = 64 * 1024;

// Reads one reply header from `s`, up to and including the blank line that
// ends it and not one byte further, whatever its length up to
// kProxyReplyHeaderCap. `buffer` (size >= 1) receives its first size - 1
// characters, terminated; the rest of a longer header is read and dropped,
// so that nothing of it is taken for what follows. Every wait for bytes
// lasts at most `timeOutMs`; the socket may be blocking or not.
//
// Returns the length of the header. Throws CPfChanException: -59943 when a
// wait ran out, -59941 when select or recv failed or the connection ended
// first, -59945 past the cap, with the status line as text. `buffer` then
// holds what was kept, terminated.
int read_proxy_reply_header(SOCKET s, char *buffer, int size, int timeOutMs);

// Reads one reply header whole, as read_proxy_reply_header does, into a
// block of its own: the terminated text. For the readers that must see all
// of it, since an NTLM challenge and the length of the body behind it may
// stand anywhere in a long header. The same failures, and -59941 when
// there is no memory for the block.
std::unique_ptr<char[]> read_whole_proxy_reply_header(SOCKET s, int timeOutMs);

// Reads and drops the next `length` bytes, a reply's body, each wait for
// bytes bounded by `timeOutMs`; the socket may be blocking or not. 0 once
// they are read; -59943 when a wait ran out, -59941 when select or recv
// failed or the connection ended first.
int skip_proxy_reply_body(SOCKET s, long long length, int timeOutMs);
