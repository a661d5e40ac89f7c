#include "https_tunnel/https_server.h"

#include <cstdlib>

#include "config/comm_attributes.h"
#include "https_tunnel/proxy_tunnel.h"
#include "runtime/pf_chan_exception.h"

namespace {
constexpr int kHttpsType = 9;
constexpr int kFullDuplexType = 8;
constexpr int kNoInnerServer = -59927;
constexpr int kModeListening = 1;
constexpr int kModeSecondary = 2;
}  // namespace

CHttpsServer::CHttpsServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                           conduo_notify_callback_t notifyCallback, void *errorData,
                           conduo_error_callback_t errorCallback)
    : CPfChanServer(kHttpsType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
  const char *configurePath = analyzer.GetConfigurePath();
  const bool useDefault = analyzer.UseDefaultConfigurePath();
  // This local builder hides the member of the same name, hence this->inner for the server below.
  CConnectionStringBuilder inner;
  switch (analyzer.GetServerState()) {
    case kModeListening:
      // The proxy opens its tunnels to this one port; the string's own
      // server_port is not used.
      inner.AddServerPort(ofw_port());
      inner.AddProxyConfigurationOn();
      inner.AddAllowedMsgSize(maxMsgSize);
      inner.AddAllowedMsgsNum(maxMsgsNum);
      if (useDefault) inner.AddUseDefaultConfigurationPath();
      if (configurePath && *configurePath) inner.AddConfigurePath(configurePath);
      CreateInnerServer(inner.GetString());
      // Possible only once the inner server exists, as it supplies the string.
      infoString.AddExtraCmdLine(conduo_get_server_info_string(this->inner));
      // Mode 1 publishes 2 and mode 2 publishes 4. CHttpsClient switches on these: 2 makes it ask
      // the proxy for a tunnel, 4 makes it open the extra command line directly.
      infoString.AddServerFd(2);
      break;
    case kModeSecondary:
      BuildTunnelConnectionString(analyzer, &inner);
      CreateInnerServer(inner.GetString());
      infoString.AddExtraCmdLine(conduo_get_server_info_string(this->inner));
      infoString.AddServerFd(4);
      break;
    default:
      break;  // no inner server: the info string keeps the base items
  }
}

CHttpsServer::~CHttpsServer() {
  // Null in the default state, where no inner server was created.
  if (inner) conduo_delete_server(inner);
}

// The string that the HTTPS client of this thread gave its inner client:
// the inner secondary server finds the client's connection by it.
void CHttpsServer::BuildTunnelConnectionString(const CConduoCommandAnalyzer &analyzer,
                                               CConnectionStringBuilder *builder) {
  CCommAttributes attributes(analyzer.GetConfigurePath(), analyzer.UseDefaultConfigurePath());
  char *proxyHost = nullptr;
  char *proxyPort = nullptr;
  if (attributes.GetProxyName(&proxyHost) != 0) proxyHost = nullptr;
  if (attributes.GetProxyPort(&proxyPort) != 0) proxyPort = nullptr;
  if (attributes.IsRefused()) {
    ReportOwnError(kNoInnerServer, kCommAttributesRefused);
    throw CPfChanException(kNoInnerServer, "");
  }
  append_tunnel_client_items(builder, proxyHost, proxyPort, maxMsgSize, maxMsgsNum,
                             analyzer.UseDefaultConfigurePath(), analyzer.GetConfigurePath(),
                             analyzer.GetClientNumber());
  CCommAttributes::FreeAttribute(proxyHost);
  CCommAttributes::FreeAttribute(proxyPort);
}

void CHttpsServer::CreateInnerServer(const char *connectionString) {
  // Passing the owner's data and callbacks here means the inner server notifies the owner without
  // a detour through this object.
  inner = conduo_create_server(kFullDuplexType, connectionString, maxMsgSize, maxMsgsNum, notifyData, notifyCallback,
                               errorData, errorCallback);
  if (!inner) {
    // Reported before the throw, because the exception itself carries only the code and an empty
    // text. The destructor does not run after it, and inner is null, so no server is left over.
    ReportOwnError(kNoInnerServer);
    throw CPfChanException(kNoInnerServer, "");
  }
}
