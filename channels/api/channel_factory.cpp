#include "api/channel_factory.h"

#include "fullduplex/fullduplex_tcp_async_client.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "fullduplex/tcp_fullduplex_server.h"
#include "http_tunnel/http_primary_client.h"
#include "http_tunnel/http_primary_server.h"
#include "http_tunnel/http_secondary_client.h"
#include "http_tunnel/http_secondary_server.h"
#include "https_tunnel/https_async_client.h"
#include "https_tunnel/https_client.h"
#include "https_tunnel/https_server.h"
#include "local/link_list_server.h"
#include "local/shared_mem_client.h"
#include "local/shared_mem_server.h"
#include "socket/tcp_async_client.h"
#include "socket/tcp_client.h"
#include "socket/tcp_server.h"
#include "socket/udp_client.h"
#include "socket/udp_server.h"

namespace {

// The server classes by channel type; a type without a class gives NULL.
// A transport adds its line, for instance:
//   case 0: return request.Make<CTcpServer>();
//   case 2: case 10: case 11: return request.Make<CSharedMemServer>(type);  // the type as eighth argument
//   case 12: return state == 1 ? request.Make<CHttpPrimaryServer>()
//                  : state == 2 ? request.Make<CHttpSecondaryServer>() : nullptr;
// Types 3, 4, 5, 7 and those above 12 have none.
CPfChanServer *construct_server(unsigned type, const ServerRequest &request) {
  switch (type) {
    case 0: return request.Make<CTcpServer>();
    case 1: return request.Make<CUdpServer>();
    case 2:
    case 10:
    case 11:
      return request.Make<CSharedMemServer>(type);
    case 6: return request.Make<CLinkListServer>();
    case 8: return request.Make<CTcpFullDuplexServer>();
    case 9: return request.Make<CHttpsServer>();
    case 12:
      if (request.analyzer.GetServerState() == 1) return request.Make<CHttpPrimaryServer>();
      if (request.analyzer.GetServerState() == 2) return request.Make<CHttpSecondaryServer>();
      return nullptr;
    default:
      return nullptr;
  }
}

// The client classes by the server_type of the string, for instance:
//   case 0: return request.Connecting<CTcpClient, CTcpAsyncClient>();
//   case 1: return request.ConnectedAtOnce<CUdpClient>();
//   case 9: return request.Plain<CHttpsClient, CHttpsAsyncClient>();
//   case 12: return state == 2 ? request.AsyncOnly<CHttpPrimaryClient>()
//                              : request.AsyncOnly<CHttpSecondaryClient>();
// Types 1, 2, 10, 11 and 6 connect at once (ConnectedAtOnce), 0 and 8
// after construction (Connecting); 3, 4, 5, 7 and those above 12 have none.
CPfChanClient *construct_client(unsigned type, const ClientRequest &request) {
  switch (type) {
    case 0: return request.Connecting<CTcpClient, CTcpAsyncClient>();
    case 1: return request.ConnectedAtOnce<CUdpClient>();
    case 2:
    case 10:
    case 11:
      return request.ConnectedAtOnce<CSharedMemClient>();
    case 6: return request.ConnectedAtOnce<CLinkListClient>();
    case 8: return request.Connecting<CTcpFullDuplexClient, CFullDuplexTcpAsyncClient>();
    case 9: return request.Plain<CHttpsClient, CHttpsAsyncClient>();
    case 12:
      if (request.analyzer.GetServerState() == 2) return request.AsyncOnly<CHttpPrimaryClient>();
      return request.AsyncOnly<CHttpSecondaryClient>();
    default:
      return nullptr;
  }
}

}  // namespace

CPfChanServer *create_server_channel(unsigned type, const char *connectionString, int maxMsgSize, int maxMsgsNum,
                                     void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                     conduo_error_callback_t errorCallback) {
  if (type > 12) return nullptr;  // also every negative type
  CConduoCommandAnalyzer analyzer(connectionString);
  ServerRequest request{analyzer, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback};
  return construct_server(type, request);
}

CPfChanClient *open_client_channel(const char *connectionString, void *errorData,
                                   conduo_error_callback_t errorCallback, void *connectData,
                                   conduo_connect_callback_t connectCallback, bool asynchronous, int flags) {
  CConduoCommandAnalyzer analyzer(connectionString);
  if (!analyzer.IsConnectionStringForClientValid()) return nullptr;
  ClientRequest request{analyzer, errorData, errorCallback, connectData, connectCallback, asynchronous, flags};
  return construct_client(analyzer.GetChannelType(), request);
}
