/*
 * conduo: length-delimited message channels between threads, processes and
 * machines, through one C interface whatever transport carries them.
 *
 * Start the library once per user with conduo_pp_init, and each thread that
 * creates servers or asynchronous clients with conduo_pt_init, giving it the
 * thread's wait/response loop (conduo/response_loop.h). All channel work and
 * every callback then run on that loop. Stop in the reverse order.
 */
#ifndef CONDUO_H
#define CONDUO_H

#ifndef CONDUO_API
#define CONDUO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Process start and stop; calls nest and must balance. Both return 0. */
CONDUO_API int conduo_pp_init(void);
CONDUO_API int conduo_pp_uninit(void);

/* Thread start: `loop` is the thread's ivo_response_loop_t. Nested calls
 * count and keep the first loop. 0, or -100 without conduo_pp_init. */
CONDUO_API int conduo_pt_init(void *loop);
/* Thread stop: 0, or -200 without a context or a matching conduo_pt_init. */
CONDUO_API int conduo_pt_uninit(void);

/* 1 when two connection strings name the same server: server_type and
 * server_port agree, and the texts that one side sets are set alike on the
 * other (server names without case). NULL reads as an empty string. */
CONDUO_API int conduo_cmp_connection_string(const char *first, const char *second);

#ifdef __cplusplus
}
#endif

#endif /* CONDUO_H */
