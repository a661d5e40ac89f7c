#include "https_tunnel/inner_client.h"

#include "api/channel_handles.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "socket/socket_associator.h"

namespace {
constexpr int kFullDuplexType = 8;
}  // namespace

CSocketAssociator *InnerClient::Associator() const {
  CPfChanClient *client = client_of(handle);
  if (!client || client->ChannelType() != kFullDuplexType) return nullptr;
  return static_cast<CTcpFullDuplexClient *>(client)->GetAssociator();
}

SOCKET InnerClient::Socket() const {
  CSocketAssociator *associator = Associator();
  return associator ? associator->socket : INVALID_SOCKET;
}
