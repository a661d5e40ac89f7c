// The inner full-duplex client of an HTTPS client: a handle of the C
// interface that is closed with its holder, and the socket and associator
// behind it, on which the proxy exchanges and the SSL handshake run before
// any channel traffic.
#pragma once

#include <conduo/conduo.h>

#include "platform/sockets.h"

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

  conduo_client_t *handle = nullptr;
};
