/*
 * conduo: length-delimited message channels between threads, processes and
 * machines, through one C interface whatever transport carries them.
 *
 * Order: create the thread's wait/response loop (conduo/response_loop.h),
 * start the library once per user with conduo_pp_init ("pp": per process)
 * and each thread that creates servers or asynchronous clients with
 * conduo_pt_init ("pt": per thread), giving it that loop; create channels
 * and run the loop. Stop in the reverse order: delete the channels,
 * conduo_pt_uninit, conduo_pp_uninit, and destroy the loop last.
 *
 * Threads: the library starts none. A server or asynchronous client lives
 * on the loop of the thread that created it: that thread runs the loop,
 * receives, posts and deletes there, and every callback comes from that
 * loop. A client is used from the thread that opened it.
 */
#ifndef CONDUO_H
#define CONDUO_H

#ifndef CONDUO_API
#define CONDUO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Process start and stop ("pp": per process); calls nest and must balance.
 * Both return 0. The last conduo_pp_uninit follows every thread's
 * conduo_pt_uninit. */
CONDUO_API int conduo_pp_init(void);
CONDUO_API int conduo_pp_uninit(void);

/* Thread start ("pt": per thread), on each thread that creates servers or
 * asynchronous clients, before the first: `loop` is the thread's
 * ivo_response_loop_t, which the thread must then run. Nested calls count and
 * keep the first loop. 0, or -100 without conduo_pp_init. */
CONDUO_API int conduo_pt_init(void *loop);
/* Thread stop, once the thread's channels are deleted; destroy its loop
 * after it. 0, or -200 without a context or a matching conduo_pt_init. */
CONDUO_API int conduo_pt_uninit(void);

/* Channel handles. A server and a client are different types; functions that
 * take either (the two limit functions) take a plain pointer. A handle given
 * to a function for the other kind is refused like a NULL handle. */
typedef struct conduo_server conduo_server_t;
typedef struct conduo_client conduo_client_t;

/* Called on the server's loop once per arrival event, not once per message:
 * one call may announce several messages or none, so take messages until
 * -11. The TCP and UDP servers call it once per read event, also when the
 * event completed no message. Its result is the result of the loop callback
 * that called it. Mandatory. */
typedef int (*conduo_notify_callback_t)(void *notify_data);
/* Called with a negative code and its text when a channel fails, on the
 * thread where the failure happens; the text is valid only during the call. */
typedef void (*conduo_error_callback_t)(void *error_data, int code, const char *text);
/* Called on an asynchronous client's loop: 1 connected (posts are accepted
 * from then on), 2 the send queue drained after a post was refused with
 * -700, 4 connecting failed. The client may be closed from inside. The
 * result is not used. */
typedef int (*conduo_connect_callback_t)(void *connect_data, int event);
/* Called with code 1 by the clients that keep it when their connection goes away. */
typedef void (*conduo_client_notification_t)(void *data, int code);

/* Creates a server of channel type `type` (0 TCP, 1 UDP, 2, 10 and 11 shared
 * memory, 6 link list, 8 full-duplex TCP, 9 HTTPS, 12 HTTP) on the calling
 * thread's loop (conduo_pt_init first); it is used and deleted on that
 * thread. Its info string is what clients open. NULL for a type without a
 * transport or a failed creation, whose reason has then reached the error
 * callback. */
CONDUO_API conduo_server_t *conduo_create_server(unsigned int type, const char *connection_string, int max_msg_size,
                                                 int max_msgs_num, void *notify_data,
                                                 conduo_notify_callback_t notify_callback, void *error_data,
                                                 conduo_error_callback_t error_callback);
/* Opens a client on a server's info string (conduo_get_server_info_string).
 * The client is used from the thread that opened it: a link-list client
 * (type 6) refuses a post from any other thread with -59977 and reports it;
 * on the other transports such a post is undefined. NULL when the string
 * names no server or the open failed. */
CONDUO_API conduo_client_t *conduo_open_client(const char *connection_string, void *error_data,
                                               conduo_error_callback_t error_callback);
/* Opens an asynchronous client on the calling thread's loop and returns at
 * once; the connect callback tells when it is connected (TCP and full-duplex
 * posts before event 1 fail). `flags` are values combined with |, not bit
 * numbers: 1 Enable Queue (a post while messages wait is queued behind them;
 * without it, in Disable Queue mode, such a post is refused with -700 and
 * event 2 follows when the queue has drained), 2 scramble the bodies (full
 * duplex), 4 SSL (full duplex, HTTPS). So 1 << 1 is 2: scrambling in Disable
 * Queue mode. The link list, UDP and shared memory connect at once, ignore
 * the flags and report event 1 from the next pass of the loop. */
CONDUO_API conduo_client_t *conduo_open_async_client(const char *connection_string, void *error_data,
                                                     conduo_error_callback_t error_callback, void *connect_data,
                                                     conduo_connect_callback_t connect_callback, int flags);

/* Deletion, on the creating thread, before its conduo_pt_uninit and before
 * its loop is destroyed; allowed from inside the object's own callbacks,
 * where it takes effect when the callback returns. A channel whose loop was
 * destroyed first is only freed. Both return 0. */
CONDUO_API int conduo_delete_server(conduo_server_t *server);
CONDUO_API int conduo_close_client(conduo_client_t *client);

/* The server's info string, how a client finds the server: its own
 * connection string of items (-key=value), first server_type, then what a
 * client needs (for TCP, UDP and full duplex the host's names and address
 * and server_port, the port really bound, also when 0 was asked for: read
 * the number after "(-server_port="). Hand it to the client side; at most
 * 1024 characters, valid as long as the server; NULL for a NULL server. */
CONDUO_API const char *conduo_get_server_info_string(conduo_server_t *server);

/* Size of the next message, or -11 when none waits; -300 for a NULL server. */
CONDUO_API int conduo_get_next_msg_size(conduo_server_t *server);
/* Takes the next message without a copy: *data points into the server's
 * storage until the next receive on it or its deletion; never free it.
 * The message size, -11 when none waits, -300, or a transport's code. */
CONDUO_API int conduo_receive_message_ex(conduo_server_t *server, char **data);
/* Takes the next message and copies it into `buffer` when it fits. The
 * message size in every case: a result larger than `buffer_length` means the
 * message was taken but not copied, and is gone (ask conduo_get_next_msg_size
 * first). -11 when none waits; -300 for a NULL server or a NULL buffer with a
 * positive length (nothing is taken then). */
CONDUO_API int conduo_receive_message(conduo_server_t *server, char *buffer, int buffer_length);
/* 0, or -300 for a NULL server. */
CONDUO_API int conduo_flush_server(conduo_server_t *server);

/* Posts one message; on return it is sent, queued or copied, and `data` is
 * the caller's again. The transport's result: 0 or a negative code (-11 from
 * a full link-list or shared-memory queue: the message was not taken, post
 * it again later; -59933 from a shared-memory client whose server closed or
 * died); -300 for a NULL client, a negative length or NULL data
 * with a positive length, and for an empty message on a full-duplex or
 * HTTPS client (types 8, 9), which sends nothing and keeps its connection.
 * A link-list post that returned 0 reaches the server whatever the posting
 * thread does next. An asynchronous TCP, full-duplex or HTTPS client whose
 * connection died for good reports it once and then refuses every post at
 * once with -59977 (-800 once a full-duplex socket was closed by its local
 * server end). */
CONDUO_API int conduo_post_message(conduo_client_t *client, const void *data, int length);
/* Posts one message gathered from `count` parts, sent from the last part to
 * the first. -300 for a NULL client, a count below 1, a NULL array, a
 * negative length, a NULL part with a positive length, or a total above
 * 2147483647 bytes. */
CONDUO_API int conduo_post_message_ex(conduo_client_t *client, int flags, int count, const int *lengths,
                                      void *const *buffers);

/* The limits a server was created with, or a client's connection string
 * carries (0 when absent); -300 for NULL. `channel` is a server or a client. */
CONDUO_API int conduo_get_max_msg_size_limit(const void *channel);
CONDUO_API int conduo_get_max_msgs_num_limit(const void *channel);

/* Hands the client a callback for the loss of its connection; what the
 * transport answers (0 for those that keep no callback), -300 for NULL. */
CONDUO_API int conduo_register_client_notification(conduo_client_t *client, conduo_client_notification_t callback,
                                                   void *data);

/* 1 when two connection strings name the same server: server_type and
 * server_port agree, and the texts that one side sets are set alike on the
 * other (server names without case). NULL reads as an empty string. */
CONDUO_API int conduo_cmp_connection_string(const char *first, const char *second);

#ifdef __cplusplus
}

/* Exception classes for programs that build their own exception hierarchy on
 * them. The library exports them and never throws them. */
class CONDUO_API CPfBaseException {
 public:
  CPfBaseException();
  CPfBaseException(const CPfBaseException &other); /* copies nothing */
  virtual ~CPfBaseException();
  CPfBaseException &operator=(const CPfBaseException &other); /* copies nothing */
  virtual char *GetText() = 0;
  char *operator*(); /* GetText() */
};

class CONDUO_API CPfSystemException : public CPfBaseException {
 public:
  CPfSystemException() = default;
  CPfSystemException(const CPfSystemException &other) = default;
  virtual ~CPfSystemException();
  CPfSystemException &operator=(const CPfSystemException &other); /* copies both fields */

 protected:
  int code = 0;
  int systemError = 0;
};

class CONDUO_API CPfOsToCppExp {
 public:
  CPfOsToCppExp() = default;
  CPfOsToCppExp(const CPfOsToCppExp &other) = default;
  CPfOsToCppExp &operator=(const CPfOsToCppExp &other); /* copies the field */

 protected:
  unsigned int exceptionCode = 0;
};
#endif

#endif /* CONDUO_H */
