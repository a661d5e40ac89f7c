// The socket layer's registry of sockets: the state behind WSAEventSelect,
// WSAEnumNetworkEvents and the loop's connect watch, kept per descriptor.
// Used by the socket wrappers (to re-enable events and track connects), by
// the loop (when an event's wait objects change) and by events (when one is
// closed). Everything here runs on the thread that uses the socket.
#pragma once

#include <cstdint>

#include <conduo/response_loop.h>

struct ivo_event;
struct net_socket;

// The record of a descriptor, or NULL when it has none. Records exist for
// sockets that are selected, watched, or in a non-blocking connect.
net_socket *net_find(int fd);

// A socket came into being on `fd`: a record left from an earlier socket
// on the same number (closed behind the layer's back) is dropped.
void net_new_descriptor(int fd);
// The socket is about to be closed: it leaves its event and its loop.
void net_forget(int fd);

// Hooks of the wrappers, each given the socket's record (not NULL).
// A datagram socket's error that an earlier wake-up took from the kernel,
// for the next recv (taken), or 0.
int net_error_before_recv(net_socket *socket);
// After a recv: re-enables FD_READ and FD_OOB (`endOfStream`: it returned
// 0; `wouldBlock`: nothing was waiting). Returns the error to hand the
// caller in place of that result, or 0: a stream's error comes after the
// bytes that arrived before it (kept for the next recv when `peek`).
int net_after_recv(net_socket *socket, bool endOfStream, bool wouldBlock, bool peek);
// The error a send meets before it is made, or 0.
int net_error_before_send(net_socket *socket);
void net_after_send_would_block(net_socket *socket);
// After an accept; `rearm`: FD_ACCEPT is armed again (not after an accept
// that failed for want of descriptors or memory: the listener would be
// recorded again at once, and the owner retries from a timer).
void net_after_accept(net_socket *socket, bool rearm);
// A connect was started (`inProgress`) or succeeded at once on a socket.
void net_after_connect(int fd, bool inProgress);
void net_after_listen(net_socket *socket);
// FIONBIO: 0, or the Winsock error that refuses it.
int net_set_nonblocking(int fd, bool nonblocking);
bool net_is_nonblocking(net_socket *socket);
// What select() answers on the socket, given what poll() reported.
int net_select_conditions(net_socket *socket, int conditions, short revents, bool *failedConnect);

// Hooks of the loop and of events.
void socket_events_rehome(ivo_event *event);       // the event's wait objects changed
void socket_events_event_closed(ivo_event *event);  // the event is being closed
