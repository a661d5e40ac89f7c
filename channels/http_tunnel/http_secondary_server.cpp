#include "http_tunnel/http_secondary_server.h"

#include <rpc/xdr.h>

#include <new>

#include "http_tunnel/http_primary_client.h"
#include "http_tunnel/httpchan_headers.h"
#include "platform/uuid.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kHttpType = 12;
constexpr int kSecondaryClientState = 4;
constexpr int kRegistrationBufferSize = 512;

constexpr int kNoTable = -59887;
constexpr int kRegistrationRefused = -59888;
constexpr int kLaneFailed = -59891;
constexpr int kNoUuid = -59869;

}  // namespace

CHttpSecondaryServer::CHttpSecondaryServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum,
                                           void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                           conduo_error_callback_t errorCallback)
    : CPfChanServer(kHttpType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
  uuid = orvo_uuid_generate_alloc();
  if (!uuid) Fail(kNoUuid);
  // The lane starts connecting now; its connect callback comes from the
  // loop, by when the info string below is complete.
  try {
    lane = new CHttpOneWayChannel(&analyzer, this, http_secondary_message_callback, this, this,
                                  http_secondary_connect_callback, CHttpOneWayChannel::kRegistrationFlag);
  } catch (const CPfChanException &) {
    Release();  // the lane has reported
    throw;
  }
  if (!lane) Fail(kLaneFailed, "no memory for the registration lane");
  RegisterInThreadTable(analyzer.GetConnectionString());
  infoString.AddExtraCmdLine(uuid);
  infoString.AddServerFd(kSecondaryClientState);
}

CHttpSecondaryServer::~CHttpSecondaryServer() { Release(); }

void CHttpSecondaryServer::Release() {
  if (!tableKey.empty()) {
    if (ThreadTable *table = secondary_server_table()) {
      auto entry = table->find(tableKey);
      if (entry != table->end() && entry->second == this) table->erase(entry);
    }
    tableKey.clear();
  }
  // A waiting client finds its receiver gone through the table.
  waitingClient = nullptr;
  if (lane) {
    lane->RequestDestruction();  // later when the lane is inside a callback
    lane = nullptr;
  }
  if (uuid) {
    orvo_uuid_generate_free(uuid);
    uuid = nullptr;
  }
  bunch.Free();
}

void CHttpSecondaryServer::Fail(int code, const char *insert) {
  ReportOwnError(code, insert);
  Release();
  throw CPfChanException(code, "");
}

// One receiver per string and thread: a second one would leave the primary
// client unable to tell which registration it waits for.
void CHttpSecondaryServer::RegisterInThreadTable(const char *key) {
  ThreadTable *table = secondary_server_table();
  if (!table) Fail(kNoTable, key);
  try {
    if (!table->emplace(key, this).second) Fail(kNoTable, key);
  } catch (const std::bad_alloc &) {
    Fail(kNoTable, key);
  }
  tableKey = key;
}

CHttpSecondaryServer *CHttpSecondaryServer::Find(const char *key) {
  ThreadTable *table = secondary_server_table();
  if (!table || !key) return nullptr;
  auto entry = table->find(key);
  return entry == table->end() ? nullptr : static_cast<CHttpSecondaryServer *>(entry->second);
}

int CHttpSecondaryServer::GetNextMessageSize() {
  return lane ? lane->InnerGetNextMessageSize() : CHttpOneWayChannel::kNoMessage;
}

int CHttpSecondaryServer::ReceiveMessageEx(char **data) {
  return lane ? lane->InnerReceiveMessageEx(data) : CHttpOneWayChannel::kNoMessage;
}

int CHttpSecondaryServer::ReceiveMessage(char *buffer, int bufferLength) {
  return lane ? lane->InnerReceiveMessage(buffer, bufferLength) : CHttpOneWayChannel::kNoMessage;
}

// The waiting client is told from the message callback that the lane runs
// right after this: the client's owner may delete this server from its
// connect callback, and only there does the lane call nothing of ours
// afterwards.
void CHttpSecondaryServer::OnRegistered() {
  registered = 1;
  releasePending = waitingClient != nullptr;
}

void CHttpSecondaryServer::ReleaseWaitingClient() {
  releasePending = false;
  if (CHttpPrimaryClient *client = waitingClient) {
    waitingClient = nullptr;
    client->OnRegistered();
  }
}

void CHttpSecondaryServer::SendRegistration() {
  httpchan_dummy_header_t header;
  httpchan_dummy_header_init(&header);
  httpchan_dummy_header_set_info_string(&header, const_cast<char *>(GetInfoString()));
  char encoded[kRegistrationBufferSize];
  XDR stream;
  xdrmem_create(&stream, encoded, sizeof encoded, XDR_ENCODE);
  httpchan_dummy_header_t *pointer = &header;
  const bool encodedWell = xdr_p_httpchan_dummy_header_t(&stream, &pointer);
  int length = encodedWell ? static_cast<int>(xdr_getpos(&stream)) : 0;
  xdr_destroy(&stream);
  void *part = encoded;
  // A registration that cannot be built would leave the receiver silently
  // unregistered: the owner hears of it.
  if (length <= 0 || bunch.AddMessage(1, &length, &part, uuid, 0) != 0) {
    ReportOwnError(kRegistrationRefused, "the registration cannot be built");
    return;
  }
  int result = 0;
  try {
    result = lane->PostMessage(0, bunch.GetCount(), bunch.GetLengths(), bunch.GetBuffers());
  } catch (const CPfChanException &) {
    // Reported by the lane, which holds the request already.
  }
  if (result == CHttpOneWayChannel::kBusy) {
    ReportOwnError(kRegistrationRefused, GetInfoString());
    bunch.Reset();  // the lane took nothing
    return;
  }
  bunch.Attach(0, nullptr, nullptr);  // the arrays are the lane's now
}

int CHttpSecondaryServer::http_secondary_connect_callback(void *arg, int event) {
  auto *server = static_cast<CHttpSecondaryServer *>(arg);
  CDestructionGuard guard(server);
  if (event & 1) {
    server->SendRegistration();
  } else {
    server->ReportOwnError(kLaneFailed, server->GetInfoString());
  }
  return 0;
}

int CHttpSecondaryServer::http_secondary_message_callback(void *arg) {
  auto *server = static_cast<CHttpSecondaryServer *>(arg);
  CDestructionGuard guard(server);
  if (server->releasePending) server->ReleaseWaitingClient();
  if (!server->IsDestroyRequested()) server->notifyCallback(server->notifyData);
  return 0;
}
