// The SSL operations of CSocketAssociator: the socket's session, kept through
// the process-wide SSL adapter.
#include "socket/socket_associator.h"

#include "socket/ssl_adapter.h"

namespace {
qssl_session_t session_of(void *session) { return static_cast<qssl_session_t>(session); }
}  // namespace

int CSocketAssociator::InitSsl(int mode, const char *configurePath, int useDefault) {
  // From here on the socket carries SSL or nothing: a failed set-up must
  // never leave its reads and writes to plain text.
  sslRequested = 1;
  sslAdapter = CSslAdapter::Instance();
  if (!sslAdapter) return -1;
  CleanupSsl();  // a session set up again replaces the old one
  qssl_session_t session = nullptr;
  sslSetUpFailure = nullptr;
  int result = sslAdapter->InitSession(&session, socket, mode, configurePath, useDefault, &sslSetUpFailure);
  sslSession = session;
  return result;
}

int CSocketAssociator::ConnectSsl(const char *host) {
  if (!sslSession || !sslAdapter->qSSL_connect) return -1;
  return sslAdapter->qSSL_connect(session_of(sslSession), host);
}

int CSocketAssociator::AcceptSsl() {
  if (!sslSession || !sslAdapter->qSSL_accept) return -1;
  return sslAdapter->qSSL_accept(session_of(sslSession));
}

int CSocketAssociator::ReadSsl(char *buffer, int length) {
  if (!sslSession || !sslAdapter->qSSL_read) return -1;
  return sslAdapter->qSSL_read(session_of(sslSession), buffer, length);
}

int CSocketAssociator::WriteSsl(const char *data, int length) {
  if (!sslSession || !sslAdapter->qSSL_write) return -1;
  return sslAdapter->qSSL_write(session_of(sslSession), data, length);
}

int CSocketAssociator::CleanupSsl() {
  if (sslSession && sslAdapter && sslAdapter->qSSL_cleanup) sslAdapter->qSSL_cleanup(session_of(sslSession));
  sslSession = nullptr;
  return 0;
}

int CSocketAssociator::HasSsl() const { return sslRequested; }

const char *CSocketAssociator::GetSslErrorText() {
  if (!sslSession) return sslSetUpFailure ? sslSetUpFailure : "";
  if (!sslAdapter->qSSL_get_last_error_string) return "";
  const char *text = sslAdapter->qSSL_get_last_error_string(session_of(sslSession));
  return text ? text : "";
}
