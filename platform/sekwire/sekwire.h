/*
 * sekwire: TLS sessions on non-blocking sockets, over OpenSSL 3.
 *
 * A session is set up on a connected socket with qSSL_init, driven through
 * its handshake by repeated qSSL_connect or qSSL_accept calls (1 = call again
 * once the socket is readable or writable), then used with qSSL_read and
 * qSSL_write, and ended with qSSL_cleanup, which never closes the socket and
 * sends nothing on it. Sessions speak TLS 1.2 or newer.
 *
 * Certificates: PEM files. A server always needs its key and certificate
 * (qSSL_set_certificate); a client hands its own over only when the server
 * asks for one (QSSL_CLIENT_CERTIFICATE). With QSSL_VERIFY_PEER a client
 * checks the server's chain against the system's trust store (OpenSSL's
 * SSL_CERT_FILE and SSL_CERT_DIR select another) and the host name given to
 * qSSL_connect against the certificate; QSSL_VERIFY_HIGH also refuses
 * wildcard names. A server with QSSL_VERIFY_PEER demands a client
 * certificate that the same trust store vouches for.
 *
 * Each session keeps the text of its last error. A session is used by one
 * thread at a time; sessions of different threads are independent.
 */
#ifndef SEKWIRE_H
#define SEKWIRE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qssl_session *qssl_session_t;

enum {
  QSSL_CLIENT = 1,
  QSSL_SERVER = 2,
  QSSL_VERIFY_PEER = 4,
  QSSL_CLIENT_CERTIFICATE = 8,
  QSSL_VERIFY_HIGH = 16
};

enum {
  QSSL_DONE = 0,
  QSSL_IN_PROGRESS = 1,
  QSSL_FAILED = -1,
  QSSL_READ_NOTHING = 0,     /* qSSL_read: no application data yet */
  QSSL_READ_CLOSED = -1,     /* qSSL_read: the peer closed */
  QSSL_READ_ERROR = -2,
  QSSL_READ_WANT_WRITE = -3  /* qSSL_read: call again once the socket is writable */
};

/* The socket calls of the sessions made afterwards, in place of the
 * library's own send and recv: a caller whose socket layer must see every
 * call on its sockets hands its own over. Each moves at most `length` bytes
 * and returns their number (0 from recv: end of stream) or a negative errno
 * value, -EAGAIN when the call would block. Both NULL: the library's own.
 * Optional for callers. 0, or -1 when only one is given. */
typedef int (*qssl_io_fn)(int socket, void *buffer, int length);
int qSSL_set_socket_io(qssl_io_fn send, qssl_io_fn recv);

/* Process-wide state (the shared OpenSSL contexts); optional: qSSL_init
 * makes it when needed. qSSL_global_term releases what qSSL_global_init gave. */
void *qSSL_global_init(void);
int qSSL_global_term(void *global);

/* The private-key pass phrase for the next qSSL_init of the calling thread,
 * which takes it over; NULL or "" clears it. The text is copied; the copy is
 * wiped once the key is loaded or the session ends. */
int qSSL_set_private_key_pass(const char *passPhrase);

/* 0 with a new session in *session; -1 for bad flags or socket. */
int qSSL_init(qssl_session_t *session, int socket, int flags);
/* Key and certificate (chain) files in PEM; 0 when both load and match. */
int qSSL_set_certificate(qssl_session_t session, const char *keyFile, const char *certificateFile);

int qSSL_connect(qssl_session_t session, const char *host); /* QSSL_DONE, QSSL_IN_PROGRESS or QSSL_FAILED */
int qSSL_accept(qssl_session_t session);

/* > 0 bytes read, or one of the QSSL_READ_ results. */
int qSSL_read(qssl_session_t session, char *buffer, int length);
/* > 0 bytes taken (perhaps fewer than `length`), 0 would block, < 0 error.
 * After 0, call again with the same bytes; the buffer may have moved. */
int qSSL_write(qssl_session_t session, const char *data, int length);
int qSSL_pending(qssl_session_t session); /* decrypted bytes waiting to be read */

int qSSL_cleanup(qssl_session_t session); /* NULL is ignored */
/* The session's last error, "" when none; valid until the session's next
 * call. NULL gives a fixed text. */
const char *qSSL_get_last_error_string(qssl_session_t session);

/* Releases what the library still holds; called before it is unloaded. */
int DestroyLibrary(void);

#ifdef __cplusplus
}
#endif

#endif /* SEKWIRE_H */
