// sekwire over OpenSSL 3: one SSL object per session on a socket BIO of our
// own. Its calls are the library's own send (with MSG_NOSIGNAL: OpenSSL's
// socket BIO writes with write(), and a peer that has gone would raise
// SIGPIPE in the caller's process) and recv, or the pair a caller handed over.
#include "sekwire.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define SEKWIRE_API extern "C" __attribute__((visibility("default")))

struct qssl_session {
  SSL *ssl = nullptr;
  int socket = -1;
  int flags = 0;
  bool started = false;      // qSSL_connect has set the names to check
  bool established = false;  // the handshake has completed
  bool failed = false;       // a fatal error ended the session
  bool hasCertificate = false;
  char *passPhrase = nullptr;
  qssl_io_fn send = nullptr;  // the socket calls, fixed when the session is made
  qssl_io_fn recv = nullptr;
  std::string error;
};

namespace {

struct Global {
  SSL_CTX *client = nullptr;
  SSL_CTX *server = nullptr;
};

std::mutex globalLock;
Global *global = nullptr;           // the contexts new sessions are made from
BIO_METHOD *socketMethod = nullptr;  // lives until DestroyLibrary: sessions' BIOs use it

// The pass phrase that the thread's next qSSL_init takes over. Threads set
// sessions up independently, so one process-wide slot would hand a pass
// phrase to another thread's session.
thread_local char *pendingPassPhrase = nullptr;

void wipe_free(char *&text) {
  if (!text) return;
  explicit_bzero(text, std::strlen(text));
  std::free(text);
  text = nullptr;
}

// The library's own socket calls; a caller may hand over its own pair.
int own_send(int socket, void *data, int length) {
  ssize_t n = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  return n < 0 ? -errno : static_cast<int>(n);
}

int own_recv(int socket, void *buffer, int length) {
  ssize_t n = recv(socket, buffer, static_cast<size_t>(length), 0);
  return n < 0 ? -errno : static_cast<int>(n);
}

std::atomic<qssl_io_fn> ioSend{own_send};
std::atomic<qssl_io_fn> ioRecv{own_recv};

qssl_session *session_of(BIO *bio) { return static_cast<qssl_session *>(BIO_get_data(bio)); }

// -errno results become -1 with errno set, as OpenSSL expects of a BIO; an
// interrupted call is made again.
int bio_result(int n) {
  if (n >= 0) return n;
  errno = -n;
  return -1;
}

bool would_block(int n) { return n == -EAGAIN || n == -EWOULDBLOCK; }

int bio_write(BIO *bio, const char *data, int length) {
  BIO_clear_retry_flags(bio);
  qssl_session *s = session_of(bio);
  int n;
  do n = s->send(s->socket, const_cast<char *>(data), length);
  while (n == -EINTR);
  if (would_block(n)) BIO_set_retry_write(bio);
  return bio_result(n);
}

int bio_read(BIO *bio, char *buffer, int length) {
  BIO_clear_retry_flags(bio);
  qssl_session *s = session_of(bio);
  int n;
  do n = s->recv(s->socket, buffer, length);
  while (n == -EINTR);
  if (would_block(n)) BIO_set_retry_read(bio);
  return bio_result(n);
}

long bio_ctrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO *) { return 1; }  // the socket belongs to the caller

BIO_METHOD *make_socket_method() {
  int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BIO_METHOD *method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "sekwire socket");
  if (!method) return nullptr;
  if (!BIO_meth_set_write(method, bio_write) || !BIO_meth_set_read(method, bio_read) ||
      !BIO_meth_set_ctrl(method, bio_ctrl) || !BIO_meth_set_create(method, bio_create) ||
      !BIO_meth_set_destroy(method, bio_destroy)) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

SSL_CTX *make_context(bool server) {
  SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  // Queued messages are written again from new addresses after a partial or
  // blocked write, hence both modes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_default_verify_paths(ctx)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void free_global(Global *g) {
  SSL_CTX_free(g->client);  // sessions hold references of their own
  SSL_CTX_free(g->server);
  delete g;
}

// Under globalLock.
Global *ensure_global() {
  if (!socketMethod) socketMethod = make_socket_method();
  if (!global) {
    auto *g = new (std::nothrow) Global;
    if (!g) return nullptr;
    g->client = make_context(false);
    g->server = make_context(true);
    if (!g->client || !g->server) {
      free_global(g);
      return nullptr;
    }
    global = g;
  }
  return socketMethod ? global : nullptr;
}

// Keeps "<what>: <reason>" as the session's error text and empties the
// thread's OpenSSL error queue, so that no stale error reaches another session.
void fail(qssl_session *s, const char *what, int sysError = 0) {
  s->error = what;
  unsigned long code = ERR_get_error();
  if (code) {
    const char *reason = ERR_reason_error_string(code);
    char buffer[256];
    if (!reason) {
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
    s->error += ": ";
    s->error += reason;
    long verify = s->ssl ? SSL_get_verify_result(s->ssl) : X509_V_OK;
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
      s->error += " (";
      s->error += X509_verify_cert_error_string(verify);
      s->error += ")";
    }
  } else if (sysError) {
    s->error += ": ";
    s->error += std::strerror(sysError);
  }
  ERR_clear_error();
}

int fail_for_good(qssl_session *s, const char *what, int sysError = 0) {
  fail(s, what, sysError);
  s->failed = true;
  return QSSL_FAILED;
}

int pass_phrase_callback(char *buffer, int size, int, void *data) {
  auto *s = static_cast<qssl_session *>(data);
  if (!s->passPhrase || size <= 0) return 0;  // fail rather than ask on a terminal
  std::size_t n = std::strlen(s->passPhrase);
  if (n > static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size);
  std::memcpy(buffer, s->passPhrase, n);
  return static_cast<int>(n);
}

bool is_ip_literal(const char *host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// An end of stream without close_notify, or a reset, is the peer going away
// as well: the frames carried over a session say where each message ends,
// so a cut is noticed. (A peer that closes with unread bytes, such as the
// session tickets of TLS 1.3, resets the connection.)
bool is_peer_gone(int sslError, int sysError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return true;
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
      (sysError == 0 || sysError == ECONNRESET || sysError == EPIPE))
    return true;
  return sslError == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

int handshake(qssl_session *s, int (*step)(SSL *), const char *what) {
  if (s->failed) return QSSL_FAILED;
  if (s->established) return QSSL_DONE;
  ERR_clear_error();
  errno = 0;
  int r = step(s->ssl);
  if (r == 1) {
    s->established = true;
    return QSSL_DONE;
  }
  int sysError = errno;
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return QSSL_IN_PROGRESS;
  if (is_peer_gone(e, sysError)) {
    ERR_clear_error();
    s->error = std::string(what) + ": the peer closed the connection";
    s->failed = true;
    return QSSL_FAILED;
  }
  return fail_for_good(s, what, sysError);
}

bool ready_for_data(qssl_session *s) {
  if (s->failed) return false;
  if (!s->established) {
    s->error = "the SSL handshake has not completed";
    return false;
  }
  return true;
}

}  // namespace

SEKWIRE_API void *qSSL_global_init(void) {
  std::lock_guard<std::mutex> lock(globalLock);
  return ensure_global();
}

SEKWIRE_API int qSSL_global_term(void *context) {
  std::lock_guard<std::mutex> lock(globalLock);
  if (!context || context != global) return -1;
  free_global(global);
  global = nullptr;
  return 0;
}

SEKWIRE_API int qSSL_set_socket_io(qssl_io_fn send, qssl_io_fn recv) {
  if ((send == nullptr) != (recv == nullptr)) return -1;
  ioSend.store(send ? send : own_send);
  ioRecv.store(recv ? recv : own_recv);
  return 0;
}

SEKWIRE_API int qSSL_set_private_key_pass(const char *passPhrase) {
  wipe_free(pendingPassPhrase);
  if (!passPhrase || !*passPhrase) return 0;
  std::size_t n = std::strlen(passPhrase) + 1;
  pendingPassPhrase = static_cast<char *>(std::malloc(n));
  if (!pendingPassPhrase) return -1;
  std::memcpy(pendingPassPhrase, passPhrase, n);
  return 0;
}

SEKWIRE_API int qSSL_init(qssl_session_t *out, int socket, int flags) {
  char *passPhrase = pendingPassPhrase;  // taken over whatever happens
  pendingPassPhrase = nullptr;
  if (out) *out = nullptr;
  int role = flags & (QSSL_CLIENT | QSSL_SERVER);
  if (!out || socket < 0 || (role != QSSL_CLIENT && role != QSSL_SERVER)) {
    wipe_free(passPhrase);
    return QSSL_FAILED;
  }
  auto *s = new (std::nothrow) qssl_session;
  if (!s) {
    wipe_free(passPhrase);
    return QSSL_FAILED;
  }
  s->socket = socket;
  s->flags = flags;
  s->send = ioSend.load();
  s->recv = ioRecv.load();
  s->passPhrase = passPhrase;
  BIO *bio = nullptr;
  {
    std::lock_guard<std::mutex> lock(globalLock);
    Global *g = ensure_global();
    if (g) {
      s->ssl = SSL_new(role == QSSL_SERVER ? g->server : g->client);
      bio = BIO_new(socketMethod);
    }
  }
  if (!s->ssl || !bio) {
    BIO_free(bio);
    ERR_clear_error();
    qSSL_cleanup(s);
    return QSSL_FAILED;
  }
  BIO_set_data(bio, s);
  SSL_set_bio(s->ssl, bio, bio);
  SSL_set_default_passwd_cb(s->ssl, pass_phrase_callback);
  SSL_set_default_passwd_cb_userdata(s->ssl, s);
  int verify = SSL_VERIFY_NONE;
  if (flags & QSSL_VERIFY_PEER)
    verify = role == QSSL_SERVER ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
  SSL_set_verify(s->ssl, verify, nullptr);
  if (role == QSSL_SERVER)
    SSL_set_accept_state(s->ssl);
  else
    SSL_set_connect_state(s->ssl);
  *out = s;
  return QSSL_DONE;
}

SEKWIRE_API int qSSL_set_certificate(qssl_session_t s, const char *keyFile, const char *certificateFile) {
  if (!s) return QSSL_FAILED;
  int result = QSSL_FAILED;
  ERR_clear_error();
  if (!keyFile || !*keyFile || !certificateFile || !*certificateFile) {
    s->error = "a private-key file and a certificate file are both needed";
  } else if (SSL_use_certificate_chain_file(s->ssl, certificateFile) != 1) {
    fail(s, ("cannot load the certificate file " + std::string(certificateFile)).c_str());
  } else if (SSL_use_PrivateKey_file(s->ssl, keyFile, SSL_FILETYPE_PEM) != 1) {
    fail(s, ("cannot load the private-key file " + std::string(keyFile)).c_str());
  } else if (SSL_check_private_key(s->ssl) != 1) {
    fail(s, "the private key does not belong to the certificate");
  } else {
    s->hasCertificate = true;
    result = QSSL_DONE;
  }
  wipe_free(s->passPhrase);  // used: the key is loaded or cannot be
  return result;
}

SEKWIRE_API int qSSL_connect(qssl_session_t s, const char *host) {
  if (!s) return QSSL_FAILED;
  if (!(s->flags & QSSL_CLIENT)) {
    s->error = "qSSL_connect on a server session";
    return QSSL_FAILED;
  }
  if (!s->started && !s->failed) {
    s->started = true;
    bool named = host && *host;
    if (named && !is_ip_literal(host) && !SSL_set_tlsext_host_name(s->ssl, host))
      return fail_for_good(s, "cannot set the server name");
    if (s->flags & QSSL_VERIFY_PEER) {
      if (!named) {
        s->failed = true;
        s->error = "no host name to check the server's certificate against";
        return QSSL_FAILED;
      }
      X509_VERIFY_PARAM *param = SSL_get0_param(s->ssl);
      if (s->flags & QSSL_VERIFY_HIGH) X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_WILDCARDS);
      int ok = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : SSL_set1_host(s->ssl, host);
      if (!ok) return fail_for_good(s, "cannot set the host name to check");
    }
  }
  return handshake(s, SSL_connect, "SSL handshake with the server failed");
}

SEKWIRE_API int qSSL_accept(qssl_session_t s) {
  if (!s) return QSSL_FAILED;
  if (!(s->flags & QSSL_SERVER)) {
    s->error = "qSSL_accept on a client session";
    return QSSL_FAILED;
  }
  if (!s->hasCertificate) {
    s->failed = true;
    s->error = "the server session has no certificate: set PrivateKeyFileName and CertificateFileName";
    return QSSL_FAILED;
  }
  return handshake(s, SSL_accept, "SSL handshake with the client failed");
}

SEKWIRE_API int qSSL_read(qssl_session_t s, char *buffer, int length) {
  if (!s) return QSSL_READ_ERROR;
  if (!ready_for_data(s)) return QSSL_READ_ERROR;
  if (length < 0 || (!buffer && length > 0)) {
    s->error = "qSSL_read: bad buffer";
    return QSSL_READ_ERROR;
  }
  if (length == 0) return QSSL_READ_NOTHING;
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(s->ssl, buffer, length);
  if (r > 0) return r;
  int sysError = errno;
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ) return QSSL_READ_NOTHING;
  if (e == SSL_ERROR_WANT_WRITE) return QSSL_READ_WANT_WRITE;
  if (is_peer_gone(e, sysError)) {
    ERR_clear_error();
    s->error = "the peer closed the SSL session";
    return QSSL_READ_CLOSED;
  }
  fail_for_good(s, "SSL read failed", sysError);
  return QSSL_READ_ERROR;
}

SEKWIRE_API int qSSL_write(qssl_session_t s, const char *data, int length) {
  if (!s) return QSSL_FAILED;
  if (!ready_for_data(s)) return QSSL_FAILED;
  if (length < 0 || (!data && length > 0)) {
    s->error = "qSSL_write: bad data";
    return QSSL_FAILED;
  }
  if (length == 0) return 0;
  ERR_clear_error();
  errno = 0;
  int r = SSL_write(s->ssl, data, length);
  if (r > 0) return r;
  int sysError = errno;
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
  return fail_for_good(s, "SSL write failed", sysError);
}

SEKWIRE_API int qSSL_pending(qssl_session_t s) { return s && s->established && !s->failed ? SSL_pending(s->ssl) : 0; }

SEKWIRE_API int qSSL_cleanup(qssl_session_t s) {
  if (!s) return 0;
  // No close_notify: the socket may already be closed, and its number
  // reused by another connection.
  SSL_free(s->ssl);
  wipe_free(s->passPhrase);
  delete s;
  return 0;
}

SEKWIRE_API const char *qSSL_get_last_error_string(qssl_session_t s) {
  return s ? s->error.c_str() : "no SSL session";
}

SEKWIRE_API int DestroyLibrary(void) {
  std::lock_guard<std::mutex> lock(globalLock);
  if (global) free_global(global);
  global = nullptr;
  BIO_meth_free(socketMethod);
  socketMethod = nullptr;
  wipe_free(pendingPassPhrase);
  return 0;
}
