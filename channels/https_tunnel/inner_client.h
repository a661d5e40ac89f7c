// The inner full-duplex client of an HTTPS client: a handle of the C
// interface that is closed with its holder, and the socket and associator
// behind it, on which the proxy exchanges and the SSL handshake run before
// any channel traffic.
#pragma once

#include <conduo/conduo.h>

#include "platform/sockets.h"

class CConduoMsgManager;
class CSocketAssociator;

struct InnerClient {
  InnerClient() = default;
  ~InnerClient() { Close(); }
  InnerClient(const InnerClient &) = delete;
  InnerClient &operator=(const InnerClient &) = delete;

  void Close() {
    if (handle) conduo_close_client(handle);
    handle = nullptr;
  }
  // NULL without an inner client, or when the handle is no full-duplex client.
  CSocketAssociator *Associator() const;
  SOCKET Socket() const;  // INVALID_SOCKET without an associator
  // Sends the full-duplex hello on the tunnel: a fresh uuid and the inner
  // client's SSL flag ('1' only for an asynchronous client with flag 4),
  // the uuid kept in the associator, where the mode-2 server of this thread
  // finds it. False after the reports (the inner client's, then -59942 by
  // `owner`).
  bool PostHello(const CConduoMsgManager &owner);

  conduo_client_t *handle = nullptr;
};
