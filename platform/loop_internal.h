// Loop services that the platform's own components use beside the public
// wait objects: watching a file descriptor directly (sockets, FIFOs), and
// wait objects whose readiness another component decides (the socket
// layer's connect watch).
#pragma once

#include <cstdint>

#include <conduo/response_loop.h>

// Called on the loop thread with the epoll events that were reported.
using loop_fd_ready_fn = void (*)(void *context, uint32_t events);
// Called when a wait object leaves its loop: removed, or the loop destroyed.
// The hook's owner may not use the wait object any more (a descriptor
// watch is then freed by the loop; an external wait's handle stays its
// public caller's to remove); no wait object may be added to the loop from
// inside it.
using loop_detached_fn = void (*)(void *context, ivo_response_handle_t wait);

// Watches `fd` for the epoll `events` (level-triggered) until the handle is
// removed with ivo_response_remove_wait_object. With no events the
// descriptor is not in the epoll set at all, so that not even EPOLLHUP or
// EPOLLERR wake the loop for it.
ivo_response_handle_t loop_add_fd_watch(ivo_response_loop_t *loop, int fd, uint32_t events, loop_fd_ready_fn ready,
                                        void *context, loop_detached_fn detached = nullptr);
// Changes the watched events (0: none); 0, or negative on failure.
int loop_modify_fd_watch(ivo_response_handle_t handle, uint32_t events);

// A wait object with a public callback that the loop never calls by itself:
// its owner calls loop_fire_wait when it is due.
ivo_response_handle_t loop_add_external_wait(ivo_response_loop_t *loop, response_loop_callback_t callback, void *arg,
                                             loop_detached_fn detached, void *context);

// Runs the callback of an event or external wait object now, unless it was
// removed; true when it ran.
bool loop_fire_wait(ivo_response_handle_t handle);

ivo_response_loop_t *loop_of_wait(ivo_response_handle_t handle);
