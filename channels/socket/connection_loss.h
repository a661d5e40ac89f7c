// What the asynchronous clients make of a connection that died under them:
// the send errors that no connection survives, and the text of the one
// report of its loss.
#pragma once

#include <cstddef>

// Send errors after which a stream connection never carries a byte again:
// the peer reset, aborted or shut it, it timed out or lost its route, or
// the socket is unusable. (On Linux a stream's send fails otherwise only
// for want of memory, 10055, which may pass.)
bool connection_is_gone(int error);

// The insert of that report: "the connection is gone", and how many
// waiting messages went with it.
void describe_connection_loss(std::size_t dropped, char *insert, std::size_t size);
