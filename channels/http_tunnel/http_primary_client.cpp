#include "http_tunnel/http_primary_client.h"

#include <cstring>

#include "http_tunnel/http_one_way_channel.h"
#include "http_tunnel/http_secondary_server.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"
#include "socket/server_address.h"

namespace {

constexpr int kHttpType = 12;
constexpr int kNotAdded = -11;

constexpr int kNoTable = -59887;
constexpr int kNoServer = -59886;
constexpr int kLaneFailed = -59892;
constexpr int kFlushWhileBusy = -59889;
constexpr int kNotOk = -59890;

constexpr int kConnected = 1;
constexpr int kConnectFailed = 4;

}  // namespace

// The receiver is looked up before the lane is made: without it the client
// could never send, so no connection is opened for nothing.
CHttpPrimaryClient::CHttpPrimaryClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                       conduo_error_callback_t errorCallback, void *connectData,
                                       conduo_connect_callback_t connectCallback, int flags)
    : CPfChanClient(kHttpType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback),
      connectData(connectData),
      connectCallback(connectCallback) {
  describe_server(analyzer, infoText);
  const char *key = analyzer.GetConnectionString();
  if (!secondary_server_table()) Fail(kNoTable, key);
  CHttpSecondaryServer *server = CHttpSecondaryServer::Find(key);
  if (!server) Fail(kNoServer, key);
  serverKey = key;
  remoteId = server->GetUuid();
  lane = new CHttpOneWayChannel(&analyzer, this, http_primary_response_callback, this, this,
                                http_primary_connect_callback, flags);  // a throw has been reported
  if (!lane) Fail(kLaneFailed, "no memory for the data lane");
}

CHttpPrimaryClient::~CHttpPrimaryClient() {
  RemoveCloseWaits();
  if (CHttpSecondaryServer *server = PairedServer()) server->ForgetWaitingPrimaryClient(this);
  if (lane) lane->RequestDestruction();  // later when the lane is inside a callback
  bunch.Free();
}

void CHttpPrimaryClient::Fail(int code, const char *insert) {
  ReportOwnError(code, insert);
  throw CPfChanException(code, "");
}

CHttpSecondaryServer *CHttpPrimaryClient::PairedServer() const {
  CHttpSecondaryServer *server = CHttpSecondaryServer::Find(serverKey.c_str());
  return server && remoteId == server->GetUuid() ? server : nullptr;
}

void CHttpPrimaryClient::RemoveCloseWaits() {
  if (closeTriggerWait) ivo_response_remove_wait_object(closeTriggerWait);
  if (closeTrigger) ivo_response_trigger_destroy(closeTrigger);
  if (closeTimerWait) ivo_response_remove_wait_object(closeTimerWait);
  closeTriggerWait = closeTimerWait = nullptr;
  closeTrigger = nullptr;
}

int CHttpPrimaryClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  if (bunch.AddMessage(count, const_cast<int *>(lengths), const_cast<void **>(buffers),
                       const_cast<char *>(remoteId.c_str()), nextSequence) != 0) {
    return kNotAdded;
  }
  ++nextSequence;
  if (ready) Flush();
  return 0;
}

int CHttpPrimaryClient::SendData(const void *data, int length) { return PostMessage(0, 1, &length, &data); }

void CHttpPrimaryClient::Flush() {
  int result = 0;
  try {
    result = lane->PostMessage(0, bunch.GetCount(), bunch.GetLengths(), bunch.GetBuffers());
  } catch (const CPfChanException &) {
    // Reported by the lane, which holds the request already.
  }
  if (result == CHttpOneWayChannel::kBusy) {
    ReportOwnError(kFlushWhileBusy, infoText);
    return;  // the bunch keeps its messages
  }
  bunch.Attach(0, nullptr, nullptr);  // the arrays are the lane's now
  // A request the lane could not build leaves it idle: no answer will come
  // to make the client ready again.
  ready = lane->IsIdle() ? 1 : 0;
}

int CHttpPrimaryClient::PrepareClose() {
  // Nothing gathered and no request outstanding: nothing to wait for, also
  // when the client never became ready.
  if (bunch.GetCount() == 0 && (ready || lane->IsIdle())) return 1;
  closeTrigger = ivo_response_trigger_create(0);
  if (closeTrigger)
    closeTriggerWait = ivo_response_add_trigger(responseLoop, http_primary_close_callback, this, closeTrigger, 0);
  closeTimerWait = ivo_response_add_timer(responseLoop, http_primary_close_callback, this, kCloseTimeoutMs, 0);
  // Without both waits nothing would ever destroy the client: close now.
  if (!closeTriggerWait || !closeTimerWait) {
    RemoveCloseWaits();
    return 1;
  }
  return 0;
}

void CHttpPrimaryClient::OnRegistered() {
  CDestructionGuard guard(this);  // the owner may close us from its callback
  BecomeReady();
}

// What was posted while waiting goes out now, not with the next post.
void CHttpPrimaryClient::BecomeReady() {
  ready = 1;
  if (bunch.GetCount() > 0) Flush();
  Tell(kConnected);
}

// An owner that closed the client (from a report just made, say) hears
// nothing more: its connect data may be gone.
void CHttpPrimaryClient::Tell(int event) {
  if (connectCallback && !IsDestroyRequested()) connectCallback(connectData, event);
}

int CHttpPrimaryClient::http_primary_connect_callback(void *arg, int event) {
  auto *client = static_cast<CHttpPrimaryClient *>(arg);
  CDestructionGuard guard(client);
  if (!(event & 1)) {
    client->ReportOwnError(kLaneFailed, client->infoText);
    client->Tell(kConnectFailed);
    return 0;
  }
  CHttpSecondaryServer *server = client->PairedServer();
  if (server && server->IsRegistered()) {
    client->BecomeReady();
  } else if (server) {
    server->SetWaitingPrimaryClient(client);
  } else {
    // The receiver went away: nothing could ever make the client ready.
    client->ReportOwnError(kNoServer, client->serverKey.c_str());
  }
  return 0;
}

int CHttpPrimaryClient::http_primary_response_callback(void *arg) {
  auto *client = static_cast<CHttpPrimaryClient *>(arg);
  CDestructionGuard guard(client);
  char *body = nullptr;
  const int size = client->lane->InnerReceiveMessageEx(&body);
  if (size <= 0) return 0;
  if (client->closeTrigger && client->bunch.GetCount() == 0) {
    ivo_response_trigger_set(client->closeTrigger);
  } else if (size == 2 && std::memcmp(body, "OK", 2) == 0) {
    client->ready = 1;
    if (client->bunch.GetCount() > 0) client->Flush();
  } else {
    client->ReportOwnError(kNotOk, std::string(body, static_cast<std::size_t>(size)).c_str());
  }
  return 0;
}

int CHttpPrimaryClient::http_primary_close_callback(void *arg) {
  static_cast<CHttpPrimaryClient *>(arg)->RequestDestruction();
  return 0;
}
