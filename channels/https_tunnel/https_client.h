// CHttpsClient: the synchronous client end of channel type 9. It wraps one
// inner full-duplex client opened through the C interface.
//
// - On the info string of a mode-1 HTTPS server (server state 2): the inner
//   client connects to the proxy of the communication attributes; this
//   client asks the proxy with CONNECT for a tunnel to the inner server
//   behind it (plain first, then NTLM or Basic on a fresh connection when
//   the proxy demands it) and sends the full-duplex hello. The whole
//   exchange happens in the constructor, blocking the thread.
// - On the info string of a mode-2 HTTPS server (server state 4): the
//   inner client is the secondary client that writes on the connection
//   that the far side's tunnel opened.
// - Any other state: no inner client; posting answers -300.
// Used on the thread that opened it.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "config/connection_string_builder.h"
#include "https_tunnel/inner_client.h"
#include "https_tunnel/proxy_tunnel.h"
#include "runtime/pf_chan_client.h"

class CHttpsClient : public CPfChanClient {
 public:
  // A failure has been reported when it leaves through CPfChanException.
  CHttpsClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CHttpsClient() override;

  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;
  // Handed on to the inner client, which tells when its connection closes.
  int RegisterNotification(conduo_client_notification_t callback, void *data) override;

  conduo_client_t *Inner() const { return inner.handle; }

 private:
  void OpenInnerClient(const char *connectionString);
  void OpenTunnel();
  void SendHello();

  InnerClient inner;  // closed also when the constructor fails
  CConnectionStringBuilder innerString;
  CProxyTunnel tunnel;
};
