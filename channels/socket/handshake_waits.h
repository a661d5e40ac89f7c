// READ and WRITE of a socket's associator, lent to an SSL handshake that
// runs on the loop. READ may belong to a server end reading on the same
// socket: it must not read through a session that is not ready, and gets
// its registration back when the handshake is over.
#pragma once

#include "socket/socket_associator.h"

class CHandshakeWaits {
 public:
  // Registers `callback` for READ and WRITE: 0, or -1 when a registration
  // failed (GiveBack still gives back what was taken).
  int Borrow(CSocketAssociator *associator, CSocketAssociator::Callback callback, void *arg) {
    readBorrowed = associator->GetRegistration(CSocketAssociator::READ, &savedReadCallback, &savedReadArg);
    active = true;
    if (associator->Register(CSocketAssociator::READ, callback, arg) != 0 ||
        associator->Register(CSocketAssociator::WRITE, callback, arg) != 0)
      return -1;
    return 0;
  }

  // Gives READ back (or unregisters it) and unregisters WRITE: 0, or -1
  // when a change failed.
  int GiveBack(CSocketAssociator *associator) {
    active = false;
    int result = 0;
    if (readBorrowed) {
      readBorrowed = false;
      if (associator->Register(CSocketAssociator::READ, savedReadCallback, savedReadArg) != 0) result = -1;
    } else if (associator->Unregister(CSocketAssociator::READ) != 0) {
      result = -1;
    }
    if (associator->Unregister(CSocketAssociator::WRITE) != 0) result = -1;
    return result;
  }

  // READ and WRITE are the handshake's.
  bool Active() const { return active; }

 private:
  bool active = false;
  bool readBorrowed = false;
  CSocketAssociator::Callback savedReadCallback = nullptr;
  void *savedReadArg = nullptr;
};
