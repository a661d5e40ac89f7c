#include "https_tunnel/inner_client.h"

#include <cstdio>
#include <cstring>

#include "api/channel_handles.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "platform/os.h"
#include "platform/uuid.h"
#include "socket/socket_associator.h"

namespace {
constexpr int kFullDuplexType = 8;
constexpr int kHelloNotPosted = -59942;
constexpr int kNoUuid = -59869;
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

bool InnerClient::PostHello(char sslFlag, const CConduoMsgManager &owner) {
  char *uuid = orvo_uuid_generate_alloc();
  if (!uuid) {
    owner.ReportOwnError(kNoUuid);
    return false;
  }
  char hello[64];
  std::snprintf(hello, sizeof hello, "%s%c", uuid, sslFlag);
  if (conduo_post_message(handle, hello, static_cast<int>(std::strlen(hello))) != 0) {
    orvo_uuid_generate_free(uuid);
    owner.ReportOwnError(kHelloNotPosted, "");
    return false;
  }
  CSocketAssociator *associator = Associator();
  os_strdup_free(associator->helloUuid);
  associator->helloUuid = os_strdup(uuid);
  orvo_uuid_generate_free(uuid);
  if (!associator->helloUuid) {
    owner.ReportOwnError(kNoUuid);
    return false;
  }
  return true;
}
