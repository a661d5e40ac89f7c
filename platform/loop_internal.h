// Loop services that the platform's own components use beside the public
// wait objects: watching a file descriptor directly (sockets, FIFOs).
#pragma once

#include <cstdint>

#include <conduo/response_loop.h>

// Called on the loop thread with the epoll events that were reported.
using loop_fd_ready_fn = void (*)(void *context, uint32_t events);

// Watches `fd` for the epoll `events` (level-triggered) until the handle is
// removed with ivo_response_remove_wait_object.
ivo_response_handle_t loop_add_fd_watch(ivo_response_loop_t *loop, int fd, uint32_t events, loop_fd_ready_fn ready,
                                        void *context);
// Changes the watched events; 0, or negative on failure.
int loop_modify_fd_watch(ivo_response_handle_t handle, uint32_t events);
