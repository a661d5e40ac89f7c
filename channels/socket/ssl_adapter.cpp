/*
 * Binds the SSL library's entry points by name at run time and drives session set-up through them.
 * Instance() hands out one shared adapter, filled in by load_adapter on first use; InitSession
 * then turns the communication attributes into flags, pass phrase and certificate calls, in that
 * order. The library's own socket traffic comes back through ssl_send and ssl_recv. Teardown
 * empties the shared pointer, so a later Instance() starts over with a fresh load.
 */
#include "socket/ssl_adapter.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/comm_attributes.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/sockets.h"
#include "runtime/conduo_context.h"
#include "runtime/lazy_instance.h"

namespace {

constexpr const char kLibraryFile[] = "libsekwire.so";

std::atomic<CSslAdapter *> g_sslAdapter{nullptr};

// The SSL library's socket calls, through the socket wrappers: bytes, or a
// negative errno value (-EAGAIN when the call would block).
int errno_of(int winsockError) {
  // The wrappers' own table, read backwards; a value without a Winsock
  // number is the errno value itself.
  for (int e = 1; e < 256; ++e)
    if (winsock_error_from_errno(e) == winsockError) return e;
  // No errno below 256 maps to this code: a plain I/O error is reported, which the library cannot
  // mistake for -EAGAIN and wait on.
  return EIO;
}

// A count of 0 or more passes through unchanged. A full socket gives -1 with Winsock error 10035,
// which is turned back into EAGAIN, so the library sees -11 on Linux.
int ssl_send(int socket, void *data, int length) {
  int n = sock_send(socket, data, length, 0);
  return n >= 0 ? n : -errno_of(WSAGetLastError());
}

int ssl_recv(int socket, void *buffer, int length) {
  int n = sock_recv(socket, buffer, length, 0);
  return n >= 0 ? n : -errno_of(WSAGetLastError());
}

CSslAdapter *load_adapter() {
  auto *a = static_cast<CSslAdapter *>(qaw_malloc(sizeof(CSslAdapter)));
  if (!a) return nullptr;
  // The memory is raw, and the null checks before each optional call rely on missing entry points
  // reading as null.
  std::memset(a, 0, sizeof *a);
  a->library = os_load_library(kLibraryFile);
  if (!a->library) return a;  // every SSL set-up then fails
  os_get_proc_address(a->library, "qSSL_global_init", &a->qSSL_global_init);
  os_get_proc_address(a->library, "qSSL_global_term", &a->qSSL_global_term);
  if (a->qSSL_global_init) a->globalContext = a->qSSL_global_init();
  os_get_proc_address(a->library, "qSSL_init", &a->qSSL_init);
  os_get_proc_address(a->library, "qSSL_connect", &a->qSSL_connect);
  os_get_proc_address(a->library, "qSSL_accept", &a->qSSL_accept);
  os_get_proc_address(a->library, "qSSL_read", &a->qSSL_read);
  os_get_proc_address(a->library, "qSSL_write", &a->qSSL_write);
  os_get_proc_address(a->library, "qSSL_pending", &a->qSSL_pending);
  os_get_proc_address(a->library, "qSSL_cleanup", &a->qSSL_cleanup);
  os_get_proc_address(a->library, "qSSL_get_last_error_string", &a->qSSL_get_last_error_string);
  os_get_proc_address(a->library, "qSSL_set_private_key_pass", &a->qSSL_set_private_key_pass);
  os_get_proc_address(a->library, "qSSL_set_certificate", &a->qSSL_set_certificate);
  os_get_proc_address(a->library, "DestroyLibrary", &a->DestroyLibrary);
  os_get_proc_address(a->library, "qSSL_set_socket_io", &a->qSSL_set_socket_io);
  // Done before the adapter is handed out, so no session can exist that started without these
  // wrappers.
  if (a->qSSL_set_socket_io) a->qSSL_set_socket_io(ssl_send, ssl_recv);
  return a;
}

bool is_set(const char *text) { return text && *text; }

// Starts from the mode bit and adds to it: a server (2) with client authentication on gets 2 | 4 =
// 6. For a client, medium is tested before high, and with neither on no peer verification is
// requested.
int session_flags(int mode, CCommAttributes &attributes) {
  int flags = mode;
  if (attributes.IsClientCertificateOn()) flags |= QSSL_CLIENT_CERTIFICATE;
  if (flags & QSSL_CLIENT) {
    if (attributes.IsServerAuthenticationMedium())
      flags |= QSSL_VERIFY_PEER;
    else if (attributes.IsServerAuthenticationHigh())
      flags |= QSSL_VERIFY_PEER | QSSL_VERIFY_HIGH;
  } else if (flags & QSSL_SERVER) {
    if (attributes.IsClientAuthenticationOn()) flags |= QSSL_VERIFY_PEER;
  }
  return flags;
}

}  // namespace

CSslAdapter *CSslAdapter::Instance() { return lazy_instance(g_sslAdapter, g_sslAdapterLock, load_adapter); }

int CSslAdapter::InitSession(qssl_session_t *session, int socket, int mode, const char *configurePath,
                             int useDefault, const char **failure) {
  if (!qSSL_init) return -1;
  CCommAttributes attributes(configurePath, useDefault != 0);
  int flags = session_flags(mode, attributes);

  char *passPhrase = nullptr;
  attributes.GetPrivateKeyPassword(&passPhrase);
  if (attributes.IsRefused()) {
    // Without the file's settings the session would skip the verification
    // they may ask for.
    CCommAttributes::FreeAttribute(passPhrase);
    if (failure) *failure = kCommAttributesRefused;
    return -1;
  }
  // The call takes no session, so the pass phrase is handed over before qSSL_init. An empty one
  // counts as none and needs no entry point.
  if (is_set(passPhrase)) {
    if (!qSSL_set_private_key_pass) {
      CCommAttributes::FreeAttribute(passPhrase);
      return -1;
    }
    qSSL_set_private_key_pass(passPhrase);
  }
  CCommAttributes::FreeAttribute(passPhrase);  // wiped; never logged, never kept

  int result = qSSL_init(session, socket, flags);
  // A server always presents its certificate; a client only when it uses a
  // client certificate. Peer verification is a separate matter (flag 4).
  if (result != 0 || !(flags & (QSSL_SERVER | QSSL_CLIENT_CERTIFICATE))) return result;
  char *keyFile = nullptr, *certificateFile = nullptr;
  attributes.GetPrivateKeyFileName(&keyFile);
  attributes.GetCertificateFileName(&certificateFile);
  // Both names are needed; with either one unset the step is skipped and the result stays 0.
  if (is_set(keyFile) && is_set(certificateFile))
    result = qSSL_set_certificate ? qSSL_set_certificate(*session, keyFile, certificateFile) : -1;
  CCommAttributes::FreeAttribute(keyFile);
  CCommAttributes::FreeAttribute(certificateFile);
  return result;
}

// Associators keep the adapter's raw pointer and clean their sessions up through it, so they must
// all be done before this runs. The library's own teardown calls come before the unload, because
// their code lives in the library.
void ssl_adapter_teardown() {
  std::lock_guard<std::mutex> lock(g_sslAdapterLock);
  CSslAdapter *a = g_sslAdapter.exchange(nullptr, std::memory_order_acq_rel);
  if (!a) return;
  if (a->qSSL_global_term) a->qSSL_global_term(a->globalContext);
  if (a->DestroyLibrary) a->DestroyLibrary();
  os_unload_library(a->library);
  qaw_free(a);
}
