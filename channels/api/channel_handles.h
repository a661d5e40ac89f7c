// Handles of the C interface: a handle is the address of the end's
// CConduoMsgManager part, whose kind tells a server from a client, so that
// a handle of the wrong kind is refused like a NULL one.
#pragma once

#include <conduo/conduo.h>

#include "runtime/pf_chan_client.h"
#include "runtime/pf_chan_server.h"

inline conduo_server_t *to_handle(CPfChanServer *server) {
  return reinterpret_cast<conduo_server_t *>(static_cast<CConduoMsgManager *>(server));
}

inline conduo_client_t *to_handle(CPfChanClient *client) {
  return reinterpret_cast<conduo_client_t *>(static_cast<CConduoMsgManager *>(client));
}

inline const CConduoMsgManager *end_of(const void *handle) { return static_cast<const CConduoMsgManager *>(handle); }

inline CPfChanServer *server_of(conduo_server_t *handle) {
  auto *end = reinterpret_cast<CConduoMsgManager *>(handle);
  return end && end->Kind() == CConduoMsgManager::EndKind::Server ? static_cast<CPfChanServer *>(end) : nullptr;
}

inline CPfChanClient *client_of(conduo_client_t *handle) {
  auto *end = reinterpret_cast<CConduoMsgManager *>(handle);
  return end && end->Kind() == CConduoMsgManager::EndKind::Client ? static_cast<CPfChanClient *>(end) : nullptr;
}
