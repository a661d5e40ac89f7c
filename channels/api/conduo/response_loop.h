/*
 * conduo wait/response loop.
 *
 * One loop serves one thread: it waits for timers, events and triggers and
 * calls their callbacks on the thread that runs it. Every conduo server and
 * asynchronous client binds to the loop of the thread that created it
 * (conduo_pt_init), so that thread must run its loop.
 *
 * Wait objects are added and removed on the loop's own thread. Events,
 * triggers and ivo_response_loop_stop may be set from any thread. A wait
 * object removed from inside any callback of the same pass is never called
 * again.
 */
#ifndef CONDUO_RESPONSE_LOOP_H
#define CONDUO_RESPONSE_LOOP_H

#ifndef CONDUO_API
#define CONDUO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ivo_response_loop ivo_response_loop_t;
typedef struct ivo_response_wait_object *ivo_response_handle_t; /* 0 (NULL) means failure */
typedef struct ivo_response_trigger ivo_response_trigger_t;
typedef struct ivo_event ivo_event_t;

/* A callback gets the argument it was added with. conduo's server callbacks
 * return the owner's notify result; the loop does not act on results. */
typedef int (*response_loop_callback_t)(void *arg);

/* Life cycle. Destroy a loop last: after the servers and clients of its
 * thread are deleted and the thread's conduo_pt_uninit. A loop destroyed
 * with wait objects still added leaves them detached: they are never called
 * again, and each is still removed by its owner (deleting a channel does
 * it), which then only frees it. */
CONDUO_API ivo_response_loop_t *ivo_response_loop_create(void);            /* NULL on failure */
CONDUO_API void ivo_response_loop_destroy(ivo_response_loop_t *loop);
CONDUO_API int  ivo_response_loop_run(ivo_response_loop_t *loop);          /* until stopped: 0, or negative on failure */
CONDUO_API int  ivo_response_loop_run_once(ivo_response_loop_t *loop, int timeout_ms); /* waits at most timeout_ms, runs what is due; callbacks run, or negative */
CONDUO_API void ivo_response_loop_stop(ivo_response_loop_t *loop);         /* from any thread */

/* A timer fires every interval_ms milliseconds (monotonic clock) until it is
 * removed; an interval below 1 counts as 1. flags: pass 0. */
CONDUO_API ivo_response_handle_t ivo_response_add_timer(ivo_response_loop_t *loop, response_loop_callback_t callback,
                                                        void *arg, int interval_ms, int flags);

/* The callback runs whenever the event is signalled. An auto-reset event is
 * reset as its callback is called; a manual-reset one stays signalled until
 * it is reset. flags: pass 0. */
CONDUO_API ivo_response_handle_t ivo_response_add_win32_event(ivo_response_loop_t *loop, response_loop_callback_t callback,
                                                              void *arg, ivo_event_t *event, int flags);

/* Watches a TCP socket's connect: code must be 6 (other codes fail); pass
 * 0 for the two flags. The socket is made non-blocking; the callback runs
 * once, when a connect started on the socket has completed, successfully or
 * not; the outcome is recorded as FD_CONNECT, with its error code, among the
 * socket's network events. The watch stays until it is removed. */
CONDUO_API ivo_response_handle_t ivo_response_add_win32_socket(ivo_response_loop_t *loop, response_loop_callback_t callback,
                                                               void *arg, int socket, int code, int flags1, int flags2);

/* A trigger is a level flag: while it is set, its callback runs once in every
 * pass of the loop, without starving timers and events. kind: 1 or 0, both
 * may be set from any thread. */
CONDUO_API ivo_response_trigger_t *ivo_response_trigger_create(int kind);
CONDUO_API ivo_response_handle_t ivo_response_add_trigger(ivo_response_loop_t *loop, response_loop_callback_t callback,
                                                          void *arg, ivo_response_trigger_t *trigger, int flags);
CONDUO_API void ivo_response_trigger_set(ivo_response_trigger_t *trigger);
CONDUO_API void ivo_response_trigger_reset(ivo_response_trigger_t *trigger);
CONDUO_API void ivo_response_trigger_destroy(ivo_response_trigger_t *trigger); /* after its wait objects are removed */

/* Removes any wait object; 0, or negative for a NULL handle. */
CONDUO_API int ivo_response_remove_wait_object(ivo_response_handle_t handle);

/* Events in the manner of Win32: auto-reset (manual_reset 0) or manual-reset. */
CONDUO_API ivo_event_t *ivo_event_create(int manual_reset, int initially_set); /* NULL on failure */
CONDUO_API int  ivo_event_set(ivo_event_t *event);   /* 0, or negative on failure */
CONDUO_API int  ivo_event_reset(ivo_event_t *event); /* 0, or negative on failure */
CONDUO_API void ivo_event_close(ivo_event_t *event); /* after its wait objects are removed */

#ifdef __cplusplus
}
#endif

#endif /* CONDUO_RESPONSE_LOOP_H */
