// Win32-style events. An event is a file descriptor that is readable while
// the event is signalled: an eventfd for unnamed events; other kinds (a
// named FIFO for a cross-process event) fill the same record with their own
// descriptors and operations.
#pragma once

#include <conduo/response_loop.h>

struct net_socket;

struct ivo_event {
  int readFd = -1;   // readable while signalled; the loop waits on it
  int writeFd = -1;  // written to signal; the same descriptor for an eventfd
  bool manualReset = false;
  // Operations of the event's kind.
  int (*set)(ivo_event *event) = nullptr;
  int (*reset)(ivo_event *event) = nullptr;
  // Takes the signal of an auto-reset event; false when there was none (a
  // waiter elsewhere took it first).
  bool (*consume)(ivo_event *event) = nullptr;
  void (*close)(ivo_event *event) = nullptr;
  void *kindData = nullptr;  // what the kind keeps beside the descriptors; its close frees it
  // Kept by the loop: the wait objects that watch this event, oldest first.
  ivo_response_wait_object *waits = nullptr;
  // Kept by the socket layer: the sockets selected on this event
  // (WSAEventSelect). They reach the loop of the event's oldest wait object
  // directly, without passing through readFd.
  net_socket *sockets = nullptr;
};

inline bool event_consume(ivo_event *event) { return event->consume(event); }
