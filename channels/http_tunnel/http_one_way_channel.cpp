#include "http_tunnel/http_one_way_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/channel_handles.h"
#include "config/comm_attributes.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "platform/memory.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"
#include "socket/socket_associator.h"

namespace {

constexpr int kInnerChannelType = 8;
constexpr int kScrambleFlag = 2;  // never on an HTTP stream: it would garble the requests
// A post with this result leaves the request in pending and starts a reconnect; other results go
// back to the caller as they are.
constexpr int kSocketGone = -800;

// Codes of the lane.
constexpr int kInnerClientFailed = -59883;
constexpr int kTimerNotAdded = -59884;
constexpr int kFirstStepFailed = -59881;
constexpr int kNtlmConnectFailed = -59913;
constexpr int kBasicConnectFailed = -59880;
constexpr int kNtlmRequestFailed = -59879;
constexpr int kBasicRequestFailed = -59878;
constexpr int kRelayedAnswer = -59877;
constexpr int kNoScheme = -59876;
constexpr int kInnerServerFailed = -59882;
constexpr int kSslSetUpFailed = -59910;
constexpr int kSslWaitsFailed = -59908;
constexpr int kSslFailed = -59907;
constexpr int kTimerNotRemoved = -59932;
constexpr int kDataNotHandled = -59893;
constexpr int kInnerDetached = -59973;

// Counted from 0, a handshake that keeps failing is tried six times: the first attempt and five
// retries, 1000 ms apart. A finished handshake sets the count back to 0.
constexpr int kSslRetryLimit = 5;
constexpr int kSslRetryDelayMs = 1000;
constexpr int kKeepAliveDefaultMs = 20000;
constexpr int kSslClientMode = 1;
constexpr int kClosedResendLimit = 3;
constexpr int kClosedReadSteps = 16;

constexpr char kDataPath[] = "ext/mod_qdrv_wrap.dll?type=nd";
constexpr char kRegistrationPath[] = "ext/mod_qdrv_wrap.dll?type=dummy";
constexpr char kKeepAlive[] = "dummy";

const char *or_empty(const char *text) { return text ? text : ""; }

// "ssl_tunnel_send_message_time" of the process-wide store; a value that
// is not a positive number would make the timer fire on every pass.
int keep_alive_interval() {
  const char *value = conduo_config_value("ssl_tunnel_send_message_time");
  // atoi gives 0 for text without leading digits, so "abc", "0" and "-5" all end as 20000 ms,
  // while "5000" is taken as it is.
  int interval = value && *value ? std::atoi(value) : 0;
  return interval > 0 ? interval : kKeepAliveDefaultMs;
}

// Tries the word at each offset of the text; strncasecmp stops at the terminator, so offsets near
// the end do not read past it.
bool contains_no_case(const char *text, const char *word) {
  const std::size_t n = std::strlen(word);
  for (const char *p = text; *p; ++p)
    if (strncasecmp(p, word, n) == 0) return true;
  return false;
}

}  // namespace

CHttpOneWayChannel::CHttpOneWayChannel(const CConduoCommandAnalyzer *given, void *responseArg,
                                       ResponseCallback responseCallback, CConduoMsgManager *errorOwner, void *owner,
                                       ConnectCallback connectCallback, int flags)
    : errorOwner(errorOwner),
      owner(owner),
      connectCallback(connectCallback),
      flags(flags),
      responseCallback(responseCallback),
      responseArg(responseArg) {
  auth.Init(*given);
  loop = g_context ? conduo_thread_loop() : nullptr;
  analyzer = std::make_unique<CConduoCommandAnalyzer>(given->GetConnectionString());
  dummyMode = flags & kRegistrationFlag;
  proxyOn = auth.proxyOn;
  if (auth.sslOn) {
    this->flags |= kSslFlag;
    sslOn = 1;
  }
  std::snprintf(path, sizeof path, "%s", dummyMode ? kRegistrationPath : kDataPath);
  BuildInnerConnectionString(innerConnString);
  // Without its attributes the lane would go to the web server directly,
  // in plain text, instead of through the proxy or SSL they may ask for.
  if (auth.AttributesRefused()) {
    ReportOwn(kInnerClientFailed, kCommAttributesRefused);
    throw CPfChanException(kInnerClientFailed, "");
  }
  // Every answer needs the library; without it the lane could only stall.
  if (!auth.IsLoaded()) {
    ReportOwn(kInnerClientFailed, "libwebauthz.so cannot be loaded");
    throw CPfChanException(kInnerClientFailed, "");
  }
  ScheduleConnect(0, 0, silent);
}

CHttpOneWayChannel::~CHttpOneWayChannel() {
  // The timers go first because their callbacks carry this lane as argument. The inner ends go
  // before the request buffers that were passed to them, and pending needs an explicit Free
  // because its destructor releases nothing.
  RemoveTimer(&reconnectTimer);
  RemoveTimer(&keepAliveTimer);
  DropInnerEnds();
  pending.Free();
  auth.Cleanup();
}

// ---- connection ----

void CHttpOneWayChannel::BuildInnerConnectionString(CConnectionStringBuilder &builder) {
  builder.AddHttpConfigurationOn();
  if (sslOn) builder.AddHttpsConfigurationOn();
  // Read by nobody: it keeps the data lane's key in the thread channel
  // table apart from the registration lane's.
  if (!dummyMode) builder.AddHttpSecondaryChannel(1);
  // With a proxy the TCP connection leads to the proxy, and the web server is named later, in the
  // CONNECT or in the POST line. Without one it leads to the web server itself.
  if (proxyOn) {
    const char *name = auth.proxyName;
    if (name && *name) {
      switch (classify_host_string(name)) {
        case kHostName:
          builder.AddServerName(name);
          break;
        case kHostFullName:
          builder.AddServerFullName(name);
          break;
        default:
          builder.AddServerIpName(name);
          break;
      }
    }
    // A missing port attribute becomes port 0 here, whereas the direct branch below leaves out a
    // port of 0.
    builder.AddServerPort(auth.proxyPort ? std::atoi(auth.proxyPort) : 0);
    builder.AddProxyConfigurationOn();
  } else {
    if (auth.serverHost) builder.AddServerName(auth.serverHost);
    if (auth.serverPort != 0) builder.AddServerPort(auth.serverPort);
  }
  if (const char *extra = analyzer->GetUserExtraData()) builder.AddUserExtraData(extra);
  builder.AddServerFd(2);  // the inner client is a primary client
  builder.AddServerType(kInnerChannelType);
  builder.AddAllowedMsgSize(0);
  builder.AddAllowedMsgsNum(0);
  if (analyzer->GetClientNumber() >= 0) builder.AddClientNumber(analyzer->GetClientNumber());
}

void CHttpOneWayChannel::OpenInnerClient() {
  // Clears the scramble bit whatever the owner passed: flags 7 become 5. The lane itself is the
  // argument of both callbacks, so they can find their way back to it.
  innerClient = conduo_open_async_client(innerConnString.GetString(), this, http_oneway_error_callback, this,
                                         http_oneway_connect_callback, flags & ~kScrambleFlag);
  if (innerClient) conduo_register_client_notification(innerClient, http_oneway_close_notification, this);
}

// Records where the next connection resumes, then opens it. The direct way is taken when there are
// no inner ends and no delay; otherwise a timer does it, because the call may come from a callback
// of the very ends that Reconnect deletes.
void CHttpOneWayChannel::ScheduleConnect(int delayMs, int step, int silentNow) {
  if (reconnectTimer) return;  // the scheduled reconnect keeps its step
  authStep = step;
  silent = silentNow;
  // From here PostMessage and SendPending no longer post on the old connection.
  connected = 0;
  // In mode 3 a new connection starts without the Basic line: later requests take the plain header
  // until the server's demand leads to SendBasicRequest again.
  if (auth.authMode == CHttpAuthContext::kModeServerViaProxy) basicAlways = 0;
  if (!innerServer && !innerClient && delayMs == 0) {
    OpenInnerClient();
    if (!innerClient) {
      ReportOwn(kInnerClientFailed, innerConnString.GetString());
      throw CPfChanException(kInnerClientFailed, "");
    }
    // The connect callback carries on from here with the step stored above.
    return;
  }
  // A delay of 0 becomes 1 ms, so the reconnect runs from the loop and not inside the current
  // call.
  reconnectTimer = ivo_response_add_timer(loop, http_oneway_reconnect_timer, this, delayMs ? delayMs : 1, 0);
  if (!reconnectTimer) {
    ReportError(kTimerNotAdded);
    throw CPfChanException(kTimerNotAdded, "");
  }
}

// Step 0 makes a proxy that wants credentials state its demand afresh. silent keeps its value, so
// a request that waits for the connection still goes out.
void CHttpOneWayChannel::RetrySoon() { ScheduleConnect(kSslRetryDelayMs, 0, silent); }

int CHttpOneWayChannel::http_oneway_reconnect_timer(void *arg) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  try {
    // Reconnect raises when no inner client could be opened; the exception has to end here, since
    // the caller is the loop.
    lane->Reconnect();
  } catch (const CPfChanException &) {
    lane->ReportOwn(kInnerClientFailed);
  }
  return 0;
}

// The reconnect timer must go before the new client is opened: while it is set, ScheduleConnect
// does nothing, inner errors are dropped and answers stay unread. The keep-alive timer goes too,
// since it posts on the client that is about to close; the next 200 of a registration lane starts
// it again.
void CHttpOneWayChannel::Reconnect() {
  RemoveTimer(&reconnectTimer);
  RemoveTimer(&keepAliveTimer);
  DropInnerEnds();
  OpenInnerClient();
  if (!innerClient) throw CPfChanException(kInnerClientFailed, "");
}

void CHttpOneWayChannel::DropInnerEnds() {
  // Deleting the inner server tells the client's owner that the connection
  // ended: that is no close of the far end.
  dropping = true;
  // Must precede closing the client, because UnregisterHandshake reaches the socket through
  // innerClient.
  if (handshakeRegistered) UnregisterHandshake();
  if (innerServer) conduo_delete_server(innerServer);
  innerServer = nullptr;
  if (innerClient) conduo_close_client(innerClient);
  innerClient = nullptr;
  connected = 0;
  dropping = false;
  // A check left over from the old connection's close would otherwise run against the new
  // connection.
  RemoveTimer(&closedTimer);
}

void CHttpOneWayChannel::RemoveTimer(ivo_response_handle_t *timer) {
  if (!*timer) return;
  // A refused removal is reported, but the handle is cleared all the same; a reconnectTimer left
  // set would block later reconnects.
  if (ivo_response_remove_wait_object(*timer) < 0) ReportError(kTimerNotRemoved);
  *timer = nullptr;
}

CSocketAssociator *CHttpOneWayChannel::InnerAssociator() const {
  CPfChanClient *client = client_of(innerClient);
  // The cast is unchecked: it relies on the inner connection string yielding a TCP full-duplex
  // client.
  return client ? static_cast<CTcpFullDuplexClient *>(client)->GetAssociator() : nullptr;
}

SOCKET CHttpOneWayChannel::InnerSocket() const {
  CSocketAssociator *associator = InnerAssociator();
  return associator ? associator->socket : INVALID_SOCKET;
}

int CHttpOneWayChannel::http_oneway_connect_callback(void *arg, int event) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  // Bit 0 of the event means success: 1 and 3 continue, 0 and 2 are a failed connection.
  if (!(event & 1)) {
    lane->ReportError(kInnerClientFailed);
    lane->NotifyOwner(kFailed);
    return 0;
  }
  lane->ContinueByStep(lane->InnerSocket());
  return 0;
}

// Resumes on a fresh connection according to authStep: 0 is the first try without credentials, 1
// and 2 open the tunnel with NTLM or Basic proxy credentials, 4 and 5 repeat the pending request
// with NTLM or Basic. Other values do nothing.
void CHttpOneWayChannel::ContinueByStep(SOCKET s) {
  // The steps that open a tunnel with proxy credentials first.
  if (authStep == 1 || authStep == 2) {
    try {
      if (authStep == 1)
        auth.ConnectWithNtlm(s);
      else
        auth.ConnectWithBasic(s);
      // Noted only after the handshake succeeded, so that steps 4 and 5 can open the next tunnel
      // in the same way.
      tunnelStep = authStep;
    } catch (const CPfChanException &e) {
      ReportOwn(authStep == 1 ? kNtlmConnectFailed : kBasicConnectFailed, e.text.c_str());
      NotifyOwner(kFailed);
      return;
    }
    try {
      // Only 0 means that SSL is ready. After 1 the socket events finish the job through
      // ContinueSslHandshake, and after -1 a reconnect is already scheduled.
      if (!sslOn || StartSslHandshake() == 0) OnConnected();
    } catch (const CPfChanException &) {
      NotifyOwner(kFailed);  // reported by the step that raised
    }
    return;
  }
  if (authStep == 4 || authStep == 5) {
    const int code = authStep == 4 ? kNtlmRequestFailed : kBasicRequestFailed;
    try {
      // Inside a CONNECT tunnel the new connection reaches the proxy: the
      // tunnel is opened again, as it was opened last, before SSL.
      if (proxyOn && sslOn) {
        if (tunnelStep == 1)
          auth.ConnectWithNtlm(s);
        else if (tunnelStep == 2)
          auth.ConnectWithBasic(s);
        else
          auth.ConnectPlain(s);
      }
      // authStep stays 4 or 5, so when the handshake ends later, ContinueSslHandshake comes to the
      // same AfterSsl call.
      if (sslOn && StartSslHandshake() != 0) return;
      AfterSsl();
    } catch (const CPfChanException &) {
      ReportOwn(code);
      NotifyOwner(kFailed);
    }
    return;
  }
  if (authStep != 0) return;
  try {
    // A tunnel is needed only for SSL through a proxy. A plain request through a proxy goes out as
    // a POST in the proxy form, with no CONNECT before it.
    if (proxyOn && sslOn)
      ConnectTunnel(s);
    else if (!sslOn || StartSslHandshake() == 0)
      OnConnected();
  } catch (const CPfChanException &e) {
    ReportOwn(kFirstStepFailed, e.text.c_str());
    NotifyOwner(kFailed);
  }
}

// Asks without credentials first; if the proxy refuses, its reply shows which scheme it wants. Any
// status other than 200 goes to OnProxyConnectRefused, which raises when the reply names no known
// scheme.
void CHttpOneWayChannel::ConnectTunnel(SOCKET s) {
  char reply[CHttpAuthContext::kTextSize];
  auth.SendConnect(s, "");
  auth.ReadProxyReply(s, reply, sizeof reply);
  if (auth.getResponseStatus(reply) == 200) {
    // 0 records a tunnel without credentials, which steps 4 and 5 repeat with ConnectPlain.
    tunnelStep = 0;
    if (StartSslHandshake() == 0) OnConnected();
    return;
  }
  OnProxyConnectRefused(reply);
}

void CHttpOneWayChannel::OnProxyConnectRefused(const char *reply) {
  int step = 0;
  // NTLM is tested first, so a proxy that offers both schemes gets step 1.
  if (auth.isProxyNtlmAuthRequired(reply))
    step = 1;
  else if (auth.isProxyBasicAuthRequired(reply))
    step = 2;
  if (step == 0) {
    ReportOwn(kNoScheme, reply);
    throw CPfChanException(kNoScheme, "");
  }
  auth.authMode = CHttpAuthContext::kModeProxy;
  auth.RefreshLocalHostName();
  // The inner ends exist: the proxy's connection is dropped after 1 ms and
  // the whole handshake runs on a new one.
  ScheduleConnect(0, step, silent);
}

// Returns 0 when the handshake is complete, 1 when it waits for the socket and -1 when a new
// connection was scheduled after a failure. It raises when SSL cannot be set up, the waits cannot
// be registered or no retry is left.
int CHttpOneWayChannel::StartSslHandshake() {
  CSocketAssociator *associator = InnerAssociator();
  if (!associator ||
      associator->InitSsl(kSslClientMode, analyzer->GetConfigurePath(), analyzer->UseDefaultConfigurePath()) != 0) {
    ReportOwn(kSslSetUpFailed, associator ? associator->GetSslErrorText() : "");
    throw CPfChanException(kSslSetUpFailed, "");
  }
  const int result = associator->ConnectSsl(auth.ServerHost());
  if (result == 0) {
    sslRetries = 0;
    return 0;
  }
  if (result == 1) {
    // Set before the two registrations, so that DropInnerEnds also undoes them when just the first
    // one succeeded.
    handshakeRegistered = true;
    if (associator->Register(CSocketAssociator::READ, http_oneway_ssl_event_callback, this) == 0 &&
        associator->Register(CSocketAssociator::WRITE, http_oneway_ssl_event_callback, this) == 0)
      return 1;
    ReportError(kSslWaitsFailed);
    throw CPfChanException(kSslWaitsFailed, "");
  }
  // A result of -2 is final and uses up no retries. Other failures start over on a new connection,
  // because the failed handshake has spoiled this one.
  if (result != -2 && sslRetries < kSslRetryLimit) {
    ++sslRetries;
    RetrySoon();
    return -1;
  }
  ReportOwn(kSslFailed, associator->GetSslErrorText());
  throw CPfChanException(kSslFailed, "");
}

int CHttpOneWayChannel::http_oneway_ssl_event_callback(void *arg) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  lane->ContinueSslHandshake();
  return 0;
}

int CHttpOneWayChannel::UnregisterHandshake() {
  // Cleared first, so that DropInnerEnds does not unregister a second time. Both kinds are tried
  // even when the first refuses.
  handshakeRegistered = false;
  CSocketAssociator *associator = InnerAssociator();
  if (!associator) return 0;
  int result = 0;
  if (associator->Unregister(CSocketAssociator::READ) != 0) result = -1;
  if (associator->Unregister(CSocketAssociator::WRITE) != 0) result = -1;
  // With no kind left selected the socket must stay non-blocking for the
  // inner client's sends.
  unsigned long nonBlocking = 1;
  ioctlsocket(associator->socket, FIONBIO, &nonBlocking);
  return result;
}

void CHttpOneWayChannel::ContinueSslHandshake() {
  CSocketAssociator *associator = InnerAssociator();
  if (!associator) return;
  // The same call as in StartSslHandshake, made again on each socket event until it returns
  // something other than 1.
  const int result = associator->ConnectSsl(auth.ServerHost());
  if (result == 1) return;  // the registrations stay for the next step
  if (result == 0) {
    sslRetries = 0;
    // The registrations have to go before the lane moves on, or further socket events would come
    // back to a handshake that is already over.
    if (UnregisterHandshake() != 0) {
      ReportError(kSslWaitsFailed);
      NotifyOwner(kFailed);
      return;
    }
    try {
      AfterSsl();
    } catch (const CPfChanException &) {
      NotifyOwner(kFailed);  // reported by the step that raised
    }
    return;
  }
  if (UnregisterHandshake() != 0) ReportError(kSslWaitsFailed);
  if (result != -2 && sslRetries < kSslRetryLimit) {
    ++sslRetries;
    try {
      ScheduleConnect(kSslRetryDelayMs, 0, silent);
    } catch (const CPfChanException &) {
      NotifyOwner(kFailed);
    }
    return;
  }
  ReportOwn(kSslFailed, associator->GetSslErrorText());
  NotifyOwner(kFailed);
}

void CHttpOneWayChannel::AfterSsl() {
  if (authStep == 4 || authStep == 5) {
    // Has to come first: it sets connected, without which SendPending would schedule another
    // reconnect instead of posting.
    CreateInnerServer();
    if (authStep == 4)
      SendNtlmType1Request();
    else
      SendBasicRequest();
    return;
  }
  OnConnected();
}

void CHttpOneWayChannel::OnConnected() {
  CreateInnerServer();
  // A silent connection was opened for a request that already waits in pending, so the request is
  // sent and the owner hears nothing of the reconnect.
  if (silent)
    SendPending();
  else
    NotifyOwner(kConnected);
}

void CHttpOneWayChannel::CreateInnerServer() {
  innerServer = conduo_create_server(kInnerChannelType, innerConnString.GetString(), 0, 0, this,
                                     http_oneway_message_callback, this, http_oneway_error_callback);
  if (!innerServer) {
    ReportOwn(kInnerServerFailed);
    throw CPfChanException(kInnerServerFailed, "");
  }
  // Set only now, since a request posted before the inner server exists would have nobody to
  // receive its answer.
  connected = 1;
}

// The owner asks for the lane's destruction when it goes, possibly from a
// callback the lane made (a report): it is called no more then.
bool CHttpOneWayChannel::OwnerGone() const { return IsDestroyRequested(); }

void CHttpOneWayChannel::NotifyOwner(int event) {
  // During a silent reconnect even a failure is kept from this callback; it still reaches
  // errorOwner through the report methods.
  if (!silent && connectCallback && !OwnerGone()) connectCallback(owner, event);
}

void CHttpOneWayChannel::ReportError(int code, const char *text) {
  if (!errorOwner || OwnerGone()) return;
  if (text)
    errorOwner->ReportError(code, text);
  else
    errorOwner->ReportError(code);
}

void CHttpOneWayChannel::ReportOwn(int code, const char *text) {
  if (!errorOwner || OwnerGone()) return;
  if (text)
    errorOwner->ReportOwnError(code, text);
  else
    errorOwner->ReportOwnError(code);
}

void CHttpOneWayChannel::http_oneway_error_callback(void *arg, int code, const char *text) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);  // the answer read below may end in the owner's deleting the lane
  // The parser gives up on the bytes after an answer whose body runs to the
  // close (a proxy's refusal has one): the answer it delivered before is
  // read first, and a demand in it drops the connection anyway.
  if (code == kDataNotHandled && !lane->reconnectTimer && conduo_get_next_msg_size(lane->innerServer) >= 0)
    http_oneway_message_callback(lane);
  // While the lane is about to drop its inner ends, their errors are noise;
  // a detached associator is the inner client closing.
  if (lane->reconnectTimer || code == kInnerDetached) return;
  // The inner end has refined the code and written its text already.
  lane->ReportOwn(code, or_empty(text));
}

// ---- requests ----

int CHttpOneWayChannel::PostMessage(int, int count, int *lengths, void **buffers) {
  // When busy, the arrays stay the caller's; once Attach below has run they belong to the lane,
  // whatever is returned.
  if (!idle) return kBusy;
  // The lane stays busy until OnResponseOk. State 1 stands for a request whose first answer is
  // awaited.
  idle = 0;
  responseState = 1;
  pending.Free();  // a registration lane may still hold its earlier request
  pending.Attach(count, lengths, buffers);
  const int port = dummyMode ? analyzer->GetDummyPort() : analyzer->GetNDPort();
  char *header = nullptr;
  // The order is fixed: Finish adds the bunch header to the total, BuildRequestHeader states that
  // total as the content length, and AddString appends the text without counting it. Data of 100
  // bytes and a bunch header of 40 give a length of 140, however long the HTTP header is.
  if (pending.Finish(analyzer->GetSectionName(), analyzer->GetAcceptorName(), port) != 0 ||
      !(header = BuildRequestHeader()) || pending.AddString(header) < 0) {
    // Nothing may go out without its bunch header or its HTTP header.
    qaw_free(header);
    // Frees the caller's parts as well, so a failed request cannot be posted again from the same
    // buffers.
    pending.Reset();
    idle = 1;
    ReportOwn(kDataNotHandled, "the request cannot be built");
    return kDataNotHandled;
  }
  if (connected) {
    const int result = conduo_post_message_ex(innerClient, 0, pending.GetCount(), pending.GetLengths(),
                                              pending.GetBuffers());
    if (result != kSocketGone) return result;
  }
  try {
    ScheduleConnect(0, 0, 1);  // silent: the request goes out once connected
  } catch (const CPfChanException &e) {
    return e.code;  // reported; the request waits for the next reconnect
  }
  return 0;
}

int CHttpOneWayChannel::SendData(const char *data, int length) {
  if (length < 0 || (!data && length > 0)) return -300;
  // Tested before allocating: PostMessage refuses a busy lane without taking the arrays, which
  // would then have no owner.
  if (!idle) return kBusy;
  auto *lengths = static_cast<int *>(qaw_malloc(sizeof(int)));
  auto *buffers = static_cast<void **>(qaw_malloc(sizeof(void *)));
  char *copy = static_cast<char *>(qaw_malloc(static_cast<std::size_t>(length)));
  if (!lengths || !buffers || !copy) {
    qaw_free(lengths);
    qaw_free(buffers);
    qaw_free(copy);
    return -1;
  }
  if (length > 0) std::memcpy(copy, data, static_cast<std::size_t>(length));
  lengths[0] = length;
  buffers[0] = copy;
  return PostMessage(0, 1, lengths, buffers);
}

// Sends the request in pending as it stands, its header included. If the socket is gone, it
// schedules a silent reconnect from step 0, which comes back here through OnConnected.
int CHttpOneWayChannel::SendPending() {
  if (connected) {
    // Callers that expect a different answer, such as an NTLM challenge, must set their own state
    // after this call.
    responseState = 1;
    const int result = conduo_post_message_ex(innerClient, 0, pending.GetCount(), pending.GetLengths(),
                                              pending.GetBuffers());
    if (result != kSocketGone) return result;
  }
  ScheduleConnect(0, 0, 1);
  return 0;
}

char *CHttpOneWayChannel::BuildRequestHeader() {
  // From qaw_malloc because AddString hands the text to the bunch, which later resizes or frees
  // it.
  auto *header = static_cast<char *>(qaw_malloc(CHttpAuthContext::kTextSize));
  if (!header) return nullptr;
  header[0] = '\0';
  const int total = pending.GetTotal();
  // Once Basic was accepted as the scheme, requests carry it from the start and save a refusal.
  // Mode 3 does so only while connected: in mode 2 a disconnected lane builds the Basic header, in
  // mode 3 the plain one, matching the reset in ScheduleConnect.
  if (basicAlways && (connected || auth.authMode != CHttpAuthContext::kModeServerViaProxy))
    auth.BuildBasicRequest(header, path, total);
  else
    auth.WritePost(header, proxyOn, path, total, "");
  return header;
}

void CHttpOneWayChannel::SendNtlmType1Request() {
  char header[CHttpAuthContext::kTextSize];
  auth.BuildNtlmType1Request(header, path, pending.GetTotal());
  pending.ReplaceLast(header);
  SendPending();
  // Set after SendPending, which puts 1 there. State 4 reads the next header as the NTLM
  // challenge.
  responseState = 4;
}

void CHttpOneWayChannel::SendBasicRequest() {
  // Later requests built by BuildRequestHeader then carry the Basic line without waiting for a
  // demand.
  basicAlways = 1;
  char header[CHttpAuthContext::kTextSize];
  auth.BuildBasicRequest(header, path, pending.GetTotal());
  pending.ReplaceLast(header);
  // The header holds encoded credentials, so this stack copy is cleared once pending has its own.
  qaw_wipe(header, sizeof header);
  SendPending();
  responseState = 3;
}

// ---- answers ----

int CHttpOneWayChannel::http_oneway_message_callback(void *arg) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  try {
    lane->OnResponseMessage();
  } catch (const CPfChanException &) {
    // reported before it was raised
  }
  return 0;
}

int CHttpOneWayChannel::TakeMessage(char **out, bool header) {
  *out = nullptr;
  CPfChanServer *server = server_of(innerServer);
  if (!server) return kNoMessage;
  const int size = server->ReceiveMessageEx(out);
  // Overwrites the last byte: a header of 100 bytes gets its terminator at index 99 and stays
  // within what was received.
  if (size > 0 && header) (*out)[size - 1] = '\0';  // the final LF: the header reads as text
  return size;
}

bool CHttpOneWayChannel::HasBody(const char *header) const {
  // The parser hands out no message for an empty body: waiting for one
  // would stall the lane.
  return auth.getContentLength(header) > 0 || contains_no_case(header, "chunked");
}

// Handles one incoming message by state: 1 awaits the first answer, 2 leaves data to the owner, 3
// and 5 await the verdict on Basic and NTLM credentials, 4 awaits the NTLM challenge, and 6 and 8
// await the rest of a refusal before the next request goes out.
int CHttpOneWayChannel::OnResponseMessage() {
  if (reconnectTimer || OwnerGone()) return 0;  // nothing is read while the ends are about to go
  char *header = nullptr;
  int size = 0;
  switch (responseState) {
    case 1:
      // Without a complete header the state stays as it is, and the next message callback tries
      // again.
      if ((size = TakeMessage(&header, true)) <= 0) return 0;
      if (auth.getResponseStatus(header) == 200) {
        OnResponseOk(header, size);
      } else if (std::strstr(header, "Via: ")) {
        // HasViaHeader is false in mode 3, so a relayed refusal that comes after the server's
        // credentials were chosen ends here instead of repeating the same request.
        if (!auth.HasViaHeader(header)) {
          ReportOwn(kRelayedAnswer);
          throw CPfChanException(kRelayedAnswer, "");
        }
        OnServerAuthViaProxy(header);
      } else {
        OnAuthRequired(header);
      }
      return 0;
    case 2:
      // The message is left in the inner server; the owner fetches it with the Inner methods at
      // the end.
      if (responseCallback) responseCallback(responseArg);
      return 0;
    case 3:
    case 5: {
      if ((size = TakeMessage(&header, true)) <= 0) return 0;
      if (auth.getResponseStatus(header) == 200) {
        OnResponseOk(header, size);
      } else if (auth.HasViaHeader(header)) {
        OnServerAuthViaProxy(header);
      } else {
        const int code = responseState == 3 ? kBasicRequestFailed : kNtlmRequestFailed;
        ReportOwn(code);
        throw CPfChanException(code, "");
      }
      return 0;
    }
    case 4: {
      if ((size = TakeMessage(&header, true)) <= 0) return 0;
      char challenge[CHttpAuthContext::kTextSize];
      std::snprintf(challenge, sizeof challenge, "%s", header);
      unsigned char nonce[CHttpAuthContext::kNonceSize];
      auth.GetNtlmNonce(challenge, nonce);
      char request[CHttpAuthContext::kTextSize];
      auth.BuildNtlmType3Request(request, nonce, path, pending.GetTotal());
      pending.ReplaceLast(request);
      qaw_wipe(request, sizeof request);
      char *body = nullptr;
      // The challenge's body must be taken before the next answer, or it would be read as that
      // answer's header. If it has not arrived yet, state 6 waits for it.
      if (!HasBody(challenge) || TakeMessage(&body, false) > 0) {
        // NTLM authenticates a connection, so while the lane is connected the type 3 message goes
        // out on the connection that brought the challenge.
        SendPending();
        responseState = 5;
      } else {
        responseState = 6;
      }
      return 0;
    }
    case 6:
      if (TakeMessage(&header, false) < 0) return 0;
      SendPending();
      responseState = 5;
      return 0;
    case 8:
      if (TakeMessage(&header, false) >= 0) SendBasicRequest();
      return 0;
    default:
      return 0;
  }
}

void CHttpOneWayChannel::OnResponseOk(char *header, int size) {
  header[size - 1] = '\0';
  // Matches "Connection: close" as well as "Proxy-Connection: close". The comparison is
  // case-sensitive.
  if (std::strstr(header, ": close")) connected = 0;  // the next request reconnects first
  // A registration lane keeps its request: a silent reconnect registers again.
  if (!dummyMode) pending.Reset();
  // The lane is made ready before any callback below runs, so the owner can post its next request
  // from inside that callback.
  silent = 0;
  idle = 1;
  responseState = 2;
  closedResends = 0;
  if (dummyMode) {
    // Only a registration lane in an SSL tunnel through a proxy gets the keep-alive. The test of
    // the handle prevents a second timer when a later registration succeeds on the same
    // connection.
    if (proxyOn && sslOn && !keepAliveTimer) {
      keepAliveTimer = ivo_response_add_timer(loop, http_oneway_keepalive_timer, this, keep_alive_interval(), 0);
      if (!keepAliveTimer) {
        ReportError(kTimerNotAdded);
        throw CPfChanException(kTimerNotAdded, "");
      }
    }
    if (OwnerGone()) return;
    // An errorOwner that does not take registrations gives NULL here and is passed over.
    if (auto *registration = dynamic_cast<CHttpRegistrationOwner *>(errorOwner)) registration->OnRegistered();
  }
  // Checked again because OnRegistered may have led the owner to ask for the lane's destruction.
  if (responseCallback && !OwnerGone()) responseCallback(responseArg);
}

// mode tells whose credentials are used, step how they are sent: 4 for NTLM, 5 for Basic. The mode
// is stored before connecting because the header builders read it.
void CHttpOneWayChannel::ChooseScheme(int mode, int step) {
  auth.authMode = mode;
  auth.RefreshLocalHostName();
  // The inner ends exist: they are dropped after 1 ms and the request goes
  // out with the credentials on a new connection.
  ScheduleConnect(0, step, silent);
}

void CHttpOneWayChannel::OnAuthRequired(char *header) {
  // The proxy's demands come before the server's, and NTLM before Basic. A server that offers both
  // schemes thus gives mode 1 and step 4.
  if (auth.isProxyNtlmAuthRequired(header))
    ChooseScheme(CHttpAuthContext::kModeProxy, 4);
  else if (auth.isProxyBasicAuthRequired(header))
    ChooseScheme(CHttpAuthContext::kModeProxy, 5);
  else if (auth.isServerNtlmAuthRequired(header))
    ChooseScheme(CHttpAuthContext::kModeServer, 4);
  else if (auth.isServerBasicAuthRequired(header))
    ChooseScheme(CHttpAuthContext::kModeServer, 5);
  else {
    ReportOwn(kNoScheme, header);
    throw CPfChanException(kNoScheme, "");
  }
}

void CHttpOneWayChannel::OnServerAuthViaProxy(char *header) {
  // Through a relaying proxy only Basic is answered; a demand that offers nothing but NTLM ends
  // the request.
  if (!auth.isServerBasicAuthRequired(header)) {
    ReportOwn(kNoScheme, header);
    throw CPfChanException(kNoScheme, "");
  }
  auth.authMode = CHttpAuthContext::kModeServerViaProxy;
  char *body = nullptr;
  // An unread body would be taken for the header of the next answer. Unlike ChooseScheme, this
  // path keeps the connection and repeats the request on it.
  if (HasBody(header) && TakeMessage(&body, false) <= 0) {
    responseState = 8;  // the Basic request waits for the demand's body
    return;
  }
  SendBasicRequest();
}

int CHttpOneWayChannel::http_oneway_keepalive_timer(void *arg) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  try {
    lane->SendTunnelKeepAlive();
  } catch (const CPfChanException &) {
    lane->ReportOwn(kInnerClientFailed);
  }
  return 0;
}

void CHttpOneWayChannel::SendTunnelKeepAlive() {
  // Sends the 5 bytes of the text without its terminator. A failed post stops the timer, and a
  // later successful registration can start it again.
  if (conduo_post_message(innerClient, kKeepAlive, static_cast<int>(sizeof kKeepAlive - 1)) != 0)
    RemoveTimer(&keepAliveTimer);
}

void CHttpOneWayChannel::http_oneway_close_notification(void *arg, int) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  if (lane->reconnectTimer || lane->dropping) return;  // the ends are being dropped anyway
  // Makes the next request reconnect first, even if it is posted before the timer below fires.
  lane->connected = 0;
  // The answers read before the close are handled first, from the loop.
  if (!lane->closedTimer)
    lane->closedTimer = ivo_response_add_timer(lane->loop, http_oneway_closed_timer, lane, 1, 0);
}

// Finishes a close in two parts: it first handles what was received before the connection ended,
// then sends the request again if it is still unanswered.
int CHttpOneWayChannel::http_oneway_closed_timer(void *arg) {
  auto *lane = static_cast<CHttpOneWayChannel *>(arg);
  CDestructionGuard guard(lane);
  lane->RemoveTimer(&lane->closedTimer);
  // What arrived together with the close may never have been announced.
  for (int step = 0; step < kClosedReadSteps && !lane->reconnectTimer && !lane->OwnerGone() &&
                     lane->InnerGetNextMessageSize() >= 0;
       ++step) {
    // Noted before the call, which may itself change the state. In state 2 the lane does not take
    // the message, so going on would announce the same one up to 16 times.
    const bool ownersTurn = lane->responseState == 2;
    try {
      lane->OnResponseMessage();
    } catch (const CPfChanException &) {
      return 0;  // reported; the lane stays as the answer left it
    }
    if (ownersTurn) break;  // the owner takes what waits
  }
  // An idle lane has no request to repeat, and a lane that is connected or has a reconnect
  // scheduled is already being served.
  if (lane->idle || lane->connected || lane->reconnectTimer || lane->OwnerGone()) return 0;
  // Bounded: a far end that always closes before answering gets a few
  // attempts, not a reconnect storm.
  if (lane->closedResends >= kClosedResendLimit) {
    lane->ReportOwn(kInnerClientFailed, "the connection closed before the answer came");
    return 0;
  }
  // OnResponseOk resets the count. Three closes in a row each cause a resend, and the fourth is
  // reported instead.
  ++lane->closedResends;
  try {
    // connected is 0 here, so this schedules a silent reconnect, and the request goes out once
    // that is up.
    lane->SendPending();
  } catch (const CPfChanException &) {
    // reported
  }
  return 0;
}

// ---- what arrives, for the owner ----

int CHttpOneWayChannel::InnerGetNextMessageSize() {
  // The inner server is absent between DropInnerEnds and the next CreateInnerServer; the owner
  // then sees kNoMessage, as in the two methods below.
  CPfChanServer *server = server_of(innerServer);
  return server ? server->GetNextMessageSize() : kNoMessage;
}

int CHttpOneWayChannel::InnerReceiveMessageEx(char **out) {
  // Hands the message over as received, without the terminator that TakeMessage writes into
  // headers.
  CPfChanServer *server = server_of(innerServer);
  return server ? server->ReceiveMessageEx(out) : kNoMessage;
}

int CHttpOneWayChannel::InnerReceiveMessage(void *buffer, int length) {
  CPfChanServer *server = server_of(innerServer);
  return server ? server->ReceiveMessage(static_cast<char *>(buffer), length) : kNoMessage;
}
