#include "https_tunnel/https_async_client.h"

#include "config/comm_attributes.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kHttpsType = 9;
constexpr int kNoInnerClient = -59945;
constexpr int kNotConnected = -59929;
constexpr int kNtlmFailed = -59913;
constexpr int kBasicFailed = -59880;
constexpr int kSslSetUpFailed = -59910;
constexpr int kSslWaitsNotRegistered = -59909;
constexpr int kSslWaitsNotChanged = -59908;
constexpr int kSslConnectFailed = -59907;
constexpr int kNoClient = -300;
constexpr int kThroughProxy = 2;
constexpr int kDirectState = 4;
constexpr int kSslClientMode = 1;

constexpr int kConnected = 1;
constexpr int kDrained = 2;
constexpr int kFailed = 4;

}  // namespace

CHttpsAsyncClient::CHttpsAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                     conduo_error_callback_t errorCallback, void *connectData,
                                     conduo_connect_callback_t connectCallback, int flags)
    : CPfChanClient(kHttpsType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback),
      tunnel(analyzer),
      connectData(connectData),
      connectCallback(connectCallback),
      flags(flags) {
  // Without its attributes the client would not know its proxy, nor the
  // verification they may ask for.
  if (tunnel.AttributesRefused()) {
    ReportOwnError(kNoInnerClient, kCommAttributesRefused);
    throw CPfChanException(kNoInnerClient, "");
  }
  const char *string = nullptr;
  switch (analyzer.GetServerState()) {
    case kThroughProxy:
      tunnel.BuildInnerConnectionString(&innerString, maxMsgSize, maxMsgsNum);
      string = innerString.GetString();
      break;
    case kDirectState:
      proxyAuthState = kDirect;
      string = analyzer.GetExtraCmdLine();
      break;
    default:
      return;  // no inner client: posts answer -300
  }
  if (!OpenInnerClient(string)) throw CPfChanException(kNoInnerClient, "");
}

CHttpsAsyncClient::~CHttpsAsyncClient() {
  // The associator outlives us while the inner client's deletion waits.
  if (handshakeWaits.Active()) GiveBackHandshakeKinds();
}

bool CHttpsAsyncClient::OpenInnerClient(const char *connectionString) {
  inner.Close();  // a reopen: the proxy wants the handshake on a fresh connection
  inner.handle = conduo_open_async_client(connectionString, errorData, errorCallback, this, OnInnerConnect, flags);
  if (!inner.handle) {
    ReportOwnError(kNoInnerClient, "");
    return false;
  }
  if (notifyCallback) conduo_register_client_notification(inner.handle, notifyCallback, notifyData);
  return true;
}

// ---- the connect step ----

int CHttpsAsyncClient::OnInnerConnect(void *client, int event) {
  static_cast<CHttpsAsyncClient *>(client)->ConnectStep(event);
  return 0;
}

void CHttpsAsyncClient::ConnectStep(int event) {
  CDestructionGuard guard(this);  // the owner may close us from its callback
  if (event == kFailed) {
    NotifyUser(kFailed);  // the inner client reported why
    return;
  }
  if (event == kDrained) {
    if (established) NotifyUser(kDrained);
    return;
  }
  if (event != kConnected) return;
  if (proxyAuthState == kDirect) {
    established = true;
    NotifyUser(kConnected);
    return;
  }
  TunnelOpen();
}

// A failure of the tunnel carries no report yet: it is reported here, as
// `reportAs` (0: its own code), and the owner hears 4.
template <typename Step>
bool CHttpsAsyncClient::RunTunnelStep(int reportAs, Step step) {
  try {
    step();
    return true;
  } catch (const CPfChanException &failure) {
    ReportOwnError(reportAs ? reportAs : failure.code, failure.text.c_str());
    NotifyUser(kFailed);
    return false;
  }
}

void CHttpsAsyncClient::TunnelOpen() {
  const SOCKET s = inner.Socket();
  switch (proxyAuthState) {
    case kPlainConnect: {
      char reply[CProxyTunnel::kBufferSize];
      bool open = false;
      CProxyTunnel::Scheme scheme = CProxyTunnel::Scheme::Ntlm;
      if (!RunTunnelStep(0, [&] {
            open = tunnel.SendPlainConnect(s, reply);
            if (!open) scheme = tunnel.DemandedScheme(reply);
          }))
        return;
      if (!open) {
        proxyAuthState = scheme == CProxyTunnel::Scheme::Ntlm ? kNtlm : kBasic;
        // The new inner client's connect brings us back in the new state.
        if (!OpenInnerClient(innerString.GetString())) NotifyUser(kFailed);
        return;
      }
      break;
    }
    case kNtlm:
      if (!RunTunnelStep(kNtlmFailed, [&] { tunnel.NtlmHandshake(s); })) return;
      break;
    case kBasic:
      if (!RunTunnelStep(kBasicFailed, [&] { tunnel.BasicHandshake(s); })) return;
      break;
    default:
      return;
  }
  if (flags & kSslFlag) {
    const int ssl = StartSsl();
    if (ssl != 0) {
      if (ssl < 0) NotifyUser(kFailed);
      return;  // in progress: the handshake callback goes on
    }
  }
  if (!SendHello()) {
    NotifyUser(kFailed);
    return;
  }
  established = true;
  NotifyUser(kConnected);
}

// ---- SSL inside the tunnel ----

int CHttpsAsyncClient::StartSsl() {
  CSocketAssociator *associator = inner.Associator();
  if (associator->InitSsl(kSslClientMode, tunnel.ConfigurePath(), tunnel.UseDefaultConfigurePath()) != 0) {
    ReportOwnError(kSslSetUpFailed, associator->GetSslErrorText());
    return -1;
  }
  const int result = associator->ConnectSsl(tunnel.TargetHost());
  if (result == 0) return 0;
  if (result != 1) {
    ReportOwnError(kSslConnectFailed, associator->GetSslErrorText());
    return -1;
  }
  if (handshakeWaits.Borrow(associator, OnSslHandshake, this) != 0) {
    ReportError(kSslWaitsNotRegistered);
    return -1;
  }
  return 1;
}

int CHttpsAsyncClient::OnSslHandshake(void *client) {
  static_cast<CHttpsAsyncClient *>(client)->SslStep();
  return 0;
}

void CHttpsAsyncClient::SslStep() {
  CDestructionGuard guard(this);
  CSocketAssociator *associator = inner.Associator();
  const int result = associator->ConnectSsl(tunnel.TargetHost());
  if (result == 1) return;  // the next readiness steps again
  const bool changed = GiveBackHandshakeKinds() == 0;
  if (!changed) ReportError(kSslWaitsNotChanged);
  if (result != 0) ReportOwnError(kSslConnectFailed, associator->GetSslErrorText());
  // The hello goes once the session is up: posted earlier it would wait
  // in the inner client's queue, whose write watch would take WRITE from
  // the handshake.
  if (result != 0 || !changed || !SendHello()) {
    NotifyUser(kFailed);
    return;
  }
  established = true;
  NotifyUser(kConnected);
}

int CHttpsAsyncClient::GiveBackHandshakeKinds() {
  CSocketAssociator *associator = inner.Associator();
  if (!associator) return -1;
  return handshakeWaits.GiveBack(associator);
}

// ---- the hello and posting ----

// Flag '1' with flag 4: the inner client was given the same flags.
bool CHttpsAsyncClient::SendHello() { return inner.PostHello(*this); }

int CHttpsAsyncClient::PostMessage(int postFlags, int count, const int *lengths, const void *const *buffers) {
  if (!inner.handle) return kNoClient;
  if (!established) {
    ReportOwnError(kNotConnected, "");
    return kNotConnected;
  }
  return conduo_post_message_ex(inner.handle, postFlags, count, lengths, const_cast<void *const *>(buffers));
}

int CHttpsAsyncClient::SendData(const void *data, int length) {
  if (!inner.handle) return kNoClient;
  if (!established) {
    ReportOwnError(kNotConnected, "");
    return kNotConnected;
  }
  return conduo_post_message(inner.handle, data, length);
}

int CHttpsAsyncClient::RegisterNotification(conduo_client_notification_t callback, void *data) {
  notifyCallback = callback;
  notifyData = data;
  return inner.handle ? conduo_register_client_notification(inner.handle, callback, data) : 0;
}

// An owner that closed the client (from the report just made, say) hears
// nothing more: its connect data may be gone.
void CHttpsAsyncClient::NotifyUser(int event) {
  if (connectCallback && !IsDestroyRequested()) connectCallback(connectData, event);
}
