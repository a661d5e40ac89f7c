#include "https_tunnel/inner_client.h"

#include "api/channel_handles.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "runtime/pf_chan_exception.h"
#include "socket/socket_associator.h"

namespace {
constexpr int kFullDuplexType = 8;
constexpr int kHelloNotPosted = -59942;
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

// The inner client's own hello: plain also when its bodies are scrambled
// (a scrambled one would look like an SSL handshake to the server), with
// the inner client's SSL flag, its uuid kept in the associator.
bool InnerClient::PostHello(const CConduoMsgManager &owner) {
  CPfChanClient *client = client_of(handle);
  if (!client || client->ChannelType() != kFullDuplexType) return false;
  try {
    static_cast<CTcpFullDuplexClient *>(client)->SendHello();
  } catch (const CPfChanException &) {
    owner.ReportOwnError(kHelloNotPosted, "");  // after the inner client's own report
    return false;
  }
  return true;
}
