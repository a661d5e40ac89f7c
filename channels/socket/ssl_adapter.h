// The SSL adapter: the run-time loaded SSL library (libsekwire.so) and its
// entry points, one per process. Socket associators hold their SSL session
// through it.
#pragma once

#include "platform/library.h"
#include "platform/sekwire/sekwire.h"

// Loaded on first use, read-only afterwards. A field is NULL when the
// library lacks that entry point (all are NULL when it could not be loaded).
struct CSslAdapter {
  os_library_t library;
  void *globalContext;  // what qSSL_global_init gave, for qSSL_global_term
  int (*qSSL_init)(qssl_session_t *session, int socket, int flags);
  int (*qSSL_connect)(qssl_session_t session, const char *host);
  int (*qSSL_accept)(qssl_session_t session);
  int (*qSSL_read)(qssl_session_t session, char *buffer, int length);
  int (*qSSL_write)(qssl_session_t session, const char *data, int length);
  int (*qSSL_pending)(qssl_session_t session);
  int (*qSSL_cleanup)(qssl_session_t session);
  const char *(*qSSL_get_last_error_string)(qssl_session_t session);
  int (*qSSL_set_private_key_pass)(const char *passPhrase);
  int (*qSSL_set_certificate)(qssl_session_t session, const char *keyFile, const char *certificateFile);
  int (*DestroyLibrary)();
  void *(*qSSL_global_init)();
  int (*qSSL_global_term)(void *global);
  // Optional: at load the library is given the socket wrappers for its own
  // sends and receives, so that the emulated network events of a socket
  // are re-enabled by SSL reads and writes exactly as by plain ones.
  int (*qSSL_set_socket_io)(qssl_io_fn send, qssl_io_fn recv);

  // The process-wide adapter, loaded on first use; NULL only when it cannot
  // be allocated.
  static CSslAdapter *Instance();

  // Sets a session up on `socket` from the communication attributes: the
  // flags (the mode, 1 client or 2 server, and what the attributes ask
  // for), the private key's pass phrase, then the key and certificate files
  // for a server and for a client that uses a client certificate. 0, or the
  // library's failure (-1 when an entry point it needs is missing). A session
  // that fails only at its certificate stays in *session, to be cleaned up.
  // Refused attributes set nothing up: -1, and *failure (when given) names
  // the refusal.
  int InitSession(qssl_session_t *session, int socket, int mode, const char *configurePath, int useDefault,
                  const char **failure = nullptr);
};

// Unloads the SSL library (after its own teardown); the next use loads it
// again. Called by the context's teardown, when no channel is left.
void ssl_adapter_teardown();
