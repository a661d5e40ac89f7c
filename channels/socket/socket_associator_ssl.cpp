// The associator's SSL operations as far as a server connection needs
// them. No session is ever set up here yet: the associator answers as one
// without SSL state, which reads nothing and ends nothing.
#include "socket/socket_associator.h"

int CSocketAssociator::HasSsl() const { return sslAdapter != nullptr; }

int CSocketAssociator::ReadSsl(char *, int) { return -1; }  // no session: as closed

int CSocketAssociator::CleanupSsl() {
  sslSession = nullptr;
  return 0;
}

const char *CSocketAssociator::GetSslErrorText() { return ""; }
