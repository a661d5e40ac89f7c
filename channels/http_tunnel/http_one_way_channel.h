// CHttpOneWayChannel: one request lane of the HTTP tunnel. It sends HTTP
// POST requests to the web server, directly or through a proxy, optionally
// over SSL and with Basic or NTLM credentials for the proxy or the web
// server, and takes the answers. One request is outstanding at a time.
//
// The lane owns no socket: it opens an inner full-duplex asynchronous client
// in HTTP mode (no length field, no hello) that connects to the web server
// or the proxy and writes the requests; once connected (after the proxy
// CONNECT and the SSL handshake where they apply) it creates an inner
// full-duplex server on the same connection string, which reads the answers
// on the client's socket and hands them out as messages: the header block,
// then the body (one message per chunk of a chunked body).
//
// - A data lane posts to "ext/mod_qdrv_wrap.dll?type=nd".
// - A registration lane (flag 8) posts to "ext/mod_qdrv_wrap.dll?type=dummy"
//   and, after the answer's header, receives on the same connection what the
//   web-server side sends; its owner must derive from
//   CHttpRegistrationOwner, which hears of every answer 200.
//
// Everything runs on the loop of the creating thread; the CONNECT exchanges
// block that loop until the proxy answers or its time-out passes. The owner
// destroys the lane with RequestDestruction (deferred while it is in use).
#pragma once

#include <memory>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "config/connection_string_builder.h"
#include "http_tunnel/http_auth_context.h"
#include "http_tunnel/http_bunch.h"
#include "platform/sockets.h"
#include "runtime/conduo_msg_manager.h"
#include "runtime/destruction_safe_object.h"
#include "runtime/qnew.h"

class CSocketAssociator;

// The owner of a registration lane: told after every answer 200 to the
// registration (before the response callback runs).
class CHttpRegistrationOwner {
 public:
  virtual void OnRegistered() = 0;

 protected:
  ~CHttpRegistrationOwner() = default;
};

class CHttpOneWayChannel : public QNew, public CDestructionSafeObject {
 public:
  using ResponseCallback = int (*)(void *responseArg);
  using ConnectCallback = int (*)(void *owner, int event);

  static constexpr int kRegistrationFlag = 8;
  static constexpr int kSslFlag = 4;
  static constexpr int kConnected = 1;  // connect callback events
  static constexpr int kFailed = 4;
  static constexpr int kBusy = 100;  // PostMessage while a request is outstanding
  static constexpr int kNoMessage = -11;

  // Starts connecting before it returns; the outcome comes to
  // connectCallback (owner, 1 or 4). When the first inner client cannot be
  // opened (or libwebauthz.so is missing), reports through errorOwner and
  // throws CPfChanException. `flags`: the data lane gets its client's flags,
  // the registration lane 8; 4 is added when the attributes ask for SSL.
  // errorOwner receives every failure report; on a registration lane it
  // must also be a CHttpRegistrationOwner.
  CHttpOneWayChannel(const CConduoCommandAnalyzer *analyzer, void *responseArg, ResponseCallback responseCallback,
                     CConduoMsgManager *errorOwner, void *owner, ConnectCallback connectCallback, int flags);
  ~CHttpOneWayChannel() override;

  // Hands a request over: the arrays and every part (qaw_malloc'd) belong to
  // the lane from the call on, whatever the result, except for 100 (a
  // request is outstanding; nothing was taken). The lane adds the bunch
  // header and the POST header. The inner post's result, or 0 when the
  // request waits for a reconnect. `flags` is not used.
  virtual int PostMessage(int flags, int count, int *lengths, void **buffers);
  // One request of one caller-owned buffer, copied; as PostMessage.
  virtual int SendData(const char *data, int length);

  // The inner server's receive operations; -11 while the lane has none.
  int InnerGetNextMessageSize();
  int InnerReceiveMessageEx(char **out);
  int InnerReceiveMessage(void *buffer, int length);

  // Read-only views for the owners and for tests.
  bool IsIdle() const { return idle != 0; }
  bool IsConnected() const { return connected != 0; }
  bool IsRegistrationLane() const { return dummyMode != 0; }
  bool IsReconnectScheduled() const { return reconnectTimer != nullptr; }
  bool IsKeepAliveArmed() const { return keepAliveTimer != nullptr; }
  int ResponseState() const { return responseState; }
  int AuthStep() const { return authStep; }
  int AuthMode() const { return auth.authMode; }
  const char *Path() const { return path; }
  const char *InnerConnectionString() const { return innerConnString.GetString(); }

  // ---- connection ----
  void BuildInnerConnectionString(CConnectionStringBuilder &builder);
  // Opens the inner client now (no inner end and no delay) or arms the
  // reconnect timer (1 ms for no delay); a scheduled reconnect keeps its
  // step and silent values.
  void ScheduleConnect(int delayMs, int step, int silent);
  void RetrySoon();
  static int http_oneway_reconnect_timer(void *lane);
  void Reconnect();
  static int http_oneway_connect_callback(void *lane, int event);
  void ConnectTunnel(SOCKET s);
  void OnProxyConnectRefused(const char *reply);
  // 0 done, 1 in progress, -1 a retry is scheduled.
  int StartSslHandshake();
  static int http_oneway_ssl_event_callback(void *lane);
  void ContinueSslHandshake();
  void OnConnected();
  void CreateInnerServer();
  void NotifyOwner(int event);
  void ReportError(int code, const char *text = nullptr);
  static void http_oneway_error_callback(void *lane, int code, const char *text);

  // ---- requests and answers ----
  int SendPending();
  // A new kTextSize-byte qaw_malloc'd buffer holding the request header.
  char *BuildRequestHeader();
  void SendNtlmType1Request();
  void SendBasicRequest();
  static int http_oneway_message_callback(void *lane);
  int OnResponseMessage();
  void OnResponseOk(char *header, int size);
  void OnAuthRequired(char *header);
  void OnServerAuthViaProxy(char *header);
  static int http_oneway_keepalive_timer(void *lane);
  void SendTunnelKeepAlive();

  // The far end closed the connection (a proxy that serves one request
  // per connection does so after every answer): the next request
  // reconnects, and a request still unanswered once the answers that came
  // before the close are handled is sent again on a new connection.
  static void http_oneway_close_notification(void *lane, int code);
  static int http_oneway_closed_timer(void *lane);

 private:
  CSocketAssociator *InnerAssociator() const;
  SOCKET InnerSocket() const;
  // The next message of the inner server (a header has its last byte
  // turned into the terminator when `header`): its size, or -11.
  int TakeMessage(char **out, bool header);
  // Removes a timer and clears it; a failure is reported as -59932.
  void RemoveTimer(ivo_response_handle_t *timer);
  void DropInnerEnds();
  void OpenInnerClient();
  // The steps after the socket stands, by authStep (connect callback).
  void ContinueByStep(SOCKET s);
  // With the socket (and SSL) ready: the inner server and what the step sends.
  void AfterSsl();
  // The handshake's READ and WRITE leave the associator: 0, or -1.
  int UnregisterHandshake();
  // A reconnect that answers a demand: the mode, then step 4 or 5.
  void ChooseScheme(int mode, int step);
  // Whether the answer whose header this is has a body still to come.
  bool HasBody(const char *header) const;
  // The owner has asked for the lane's destruction: it is called no more.
  bool OwnerGone() const;
  // A failure that no system call caused.
  void ReportOwn(int code, const char *text = nullptr);

  conduo_client_t *innerClient = nullptr;
  conduo_server_t *innerServer = nullptr;
  CConduoMsgManager *errorOwner;
  CConnectionStringBuilder innerConnString;
  std::unique_ptr<CConduoCommandAnalyzer> analyzer;
  CHttpAuthContext auth;
  int authStep = 0;
  void *owner;
  ConnectCallback connectCallback;
  int flags;
  int dummyMode = 0;
  int sslOn = 0;
  int proxyOn = 0;
  int responseState = 1;
  ResponseCallback responseCallback;
  void *responseArg;
  int idle = 1;
  int silent = 0;
  CHttpBunch pending;
  int connected = 0;
  char path[64] = {};
  ivo_response_loop_t *loop = nullptr;
  ivo_response_handle_t reconnectTimer = nullptr;
  ivo_response_handle_t keepAliveTimer = nullptr;
  int sslRetries = 0;
  unsigned char basicAlways = 0;
  ivo_response_handle_t closedTimer = nullptr;
  int closedResends = 0;  // resends after a close without an answer, in a row
  bool dropping = false;             // the lane itself is dropping its inner ends
  bool handshakeRegistered = false;  // READ and WRITE are the SSL handshake's
  // The CONNECT that last opened the tunnel (0 plain, 1 NTLM, 2 Basic), for
  // the reconnects that answer a web server's demand inside the tunnel.
  int tunnelStep = 0;
};
