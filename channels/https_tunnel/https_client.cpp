#include "https_tunnel/https_client.h"

#include "config/comm_attributes.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kHttpsType = 9;
constexpr int kNoInnerClient = -59945;
constexpr int kHelloNotPosted = -59942;
constexpr int kThroughProxy = 2;
constexpr int kDirect = 4;

}  // namespace

CHttpsClient::CHttpsClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                           conduo_error_callback_t errorCallback)
    : CPfChanClient(kHttpsType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback),
      tunnel(analyzer) {
  // Without its attributes the client would not know its proxy, nor the
  // verification they may ask for.
  if (tunnel.AttributesRefused()) {
    ReportOwnError(kNoInnerClient, kCommAttributesRefused);
    throw CPfChanException(kNoInnerClient, "");
  }
  switch (analyzer.GetServerState()) {
    case kThroughProxy:
      tunnel.BuildInnerConnectionString(&innerString, maxMsgSize, maxMsgsNum);
      OpenInnerClient(innerString.GetString());
      OpenTunnel();
      SendHello();
      break;
    case kDirect:
      OpenInnerClient(analyzer.GetExtraCmdLine());
      break;
    default:
      break;  // no inner client: posts answer -300
  }
}

CHttpsClient::~CHttpsClient() = default;

void CHttpsClient::OpenInnerClient(const char *connectionString) {
  inner.Close();
  inner.handle = conduo_open_client(connectionString, errorData, errorCallback);
  if (!inner.handle) {
    ReportOwnError(kNoInnerClient, "");
    throw CPfChanException(kNoInnerClient, "");
  }
}

// The tunnel's own failures carry no report yet; the reopen reports its own.
void CHttpsClient::OpenTunnel() {
  // Reports and rethrows the same exception, and passes the step's result through on success.
  auto reported = [this](auto step) {
    try {
      return step();
    } catch (const CPfChanException &failure) {
      ReportOwnError(failure.code, failure.text.c_str());
      throw;
    }
  };
  // Filled by the plain CONNECT and, on a refusal, read again to find the demanded scheme.
  char reply[CProxyTunnel::kBufferSize];
  if (reported([&] { return tunnel.SendPlainConnect(inner.Socket(), reply); })) return;
  const CProxyTunnel::Scheme scheme = reported([&] { return tunnel.DemandedScheme(reply); });
  // The proxy answered on this connection; each handshake starts afresh.
  OpenInnerClient(innerString.GetString());
  // The socket is fetched inside the step, after the reopen, since the earlier one belonged to the
  // closed connection.
  reported([&] {
    if (scheme == CProxyTunnel::Scheme::Ntlm)
      tunnel.NtlmHandshake(inner.Socket());
    else
      tunnel.BasicHandshake(inner.Socket());
    return 0;
  });
}

void CHttpsClient::SendHello() {
  // Flag '0': the synchronous client never starts SSL.
  if (!inner.PostHello(*this)) throw CPfChanException(kHelloNotPosted, "");
}

int CHttpsClient::PostMessage(int flags, int count, const int *lengths, const void *const *buffers) {
  // The cast only meets the C interface's parameter type.
  return conduo_post_message_ex(inner.handle, flags, count, lengths, const_cast<void *const *>(buffers));
}

int CHttpsClient::SendData(const void *data, int length) { return conduo_post_message(inner.handle, data, length); }

int CHttpsClient::RegisterNotification(conduo_client_notification_t callback, void *data) {
  // Without an inner client the callback is dropped, yet the answer is 0.
  return inner.handle ? conduo_register_client_notification(inner.handle, callback, data) : 0;
}
