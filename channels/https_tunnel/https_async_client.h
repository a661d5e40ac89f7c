// CHttpsAsyncClient: the asynchronous client end of channel type 9. It
// wraps one inner full-duplex asynchronous client and never blocks the
// caller; what follows the inner connect runs on the thread's loop:
//
// - On a mode-1 HTTPS server's info string (server state 2): once the
//   inner client reached the proxy, the plain CONNECT; when the proxy
//   demands NTLM or Basic, a fresh inner connection and that handshake;
//   then, with flag 4, an SSL handshake inside the tunnel; then the hello.
//   These CONNECT exchanges block the loop while they wait for the proxy.
// - On a mode-2 HTTPS server's info string (server state 4): the inner
//   client writes on the connection that the far side's tunnel opened.
//
// The owner's connect callback hears 1 once the channel is usable, 2 when
// the inner client's queue drained (Disable Queue mode), 4 on a failure,
// after which the owner closes the client. Flags are the inner client's:
// 1 Enable Queue, 2 scramble, 4 SSL. Used on the thread that opened it.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "config/connection_string_builder.h"
#include "https_tunnel/inner_client.h"
#include "https_tunnel/proxy_tunnel.h"
#include "runtime/pf_chan_client.h"
#include "socket/handshake_waits.h"
#include "socket/socket_associator.h"

class CHttpsAsyncClient : public CPfChanClient {
 public:
  enum ProxyAuthState { kPlainConnect = 0, kNtlm = 1, kBasic = 2, kDirect = 3 };
  static constexpr int kSslFlag = 4;

  // Throws CPfChanException, reported, when the inner client cannot be
  // opened.
  CHttpsAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback,
                    void *connectData, conduo_connect_callback_t connectCallback, int flags);
  ~CHttpsAsyncClient() override;

  // Forwarded to the inner client once the owner heard event 1; before
  // that -59929 (reported), since the tunnel and the hello come first;
  // -300 without an inner client.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;
  // Kept, and handed to every inner client, also to one that replaces the
  // first after the proxy demanded authentication.
  int RegisterNotification(conduo_client_notification_t callback, void *data) override;

  // The inner client's connect callback and the SSL handshake's loop
  // callback, with this client as argument.
  static int OnInnerConnect(void *client, int event);
  static int OnSslHandshake(void *client);

  int ProxyAuthState() const { return proxyAuthState; }
  conduo_client_t *Inner() const { return inner.handle; }

 private:
  void ConnectStep(int event);
  // Each answers false once the failure has been reported.
  bool OpenInnerClient(const char *connectionString);
  template <typename Step>
  bool RunTunnelStep(int reportAs, Step step);
  void TunnelOpen();
  // 0 established, 1 in progress, -1 failed (reported).
  int StartSsl();
  void SslStep();
  int GiveBackHandshakeKinds();
  bool SendHello();
  void NotifyUser(int event);

  InnerClient inner;
  CConnectionStringBuilder innerString;
  CProxyTunnel tunnel;
  int proxyAuthState = kPlainConnect;
  void *connectData;
  conduo_connect_callback_t connectCallback;
  int flags;
  conduo_client_notification_t notifyCallback = nullptr;
  void *notifyData = nullptr;
  bool established = false;     // the owner heard event 1
  CHandshakeWaits handshakeWaits;  // of the inner associator, while SSL runs
};
