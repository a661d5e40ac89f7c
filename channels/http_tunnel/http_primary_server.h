// CHttpPrimaryServer: the web-server side's server end of channel type 12
// (server state 1). The web server's extension passes on the records of the
// far side's requests as TCP messages to two inner type-0 servers: "ND"
// (data: a message header, then the payload) and "Dummy" (registrations: a
// message header, a dummy header with the far receiver's info string, then
// the reply connection string and a NUL).
//
// A registration enters the far receiver in the thread HTTP client table,
// where the secondary client finds it, and posts a notice on its reply
// string. Data messages of each receiver are put back into sequence order,
// through a ring of 1024 slots made on the first gap, and queued for the
// owner, who is notified once per message taken. Everything runs on the
// creating thread's loop.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "http_tunnel/http_client_entry.h"
#include "runtime/pf_chan_server.h"
#include "runtime/received_msg_queue.h"

class CHttpPrimaryServer : public CPfChanServer {
 public:
  static constexpr int kDefaultNdPort = 5001;
  static constexpr int kDefaultDummyPort = 5002;
  static constexpr int kGapTimeoutMs = 20000;

  // Reports and throws CPfChanException when a step fails; nothing is left
  // behind then. An inner server that cannot be made has reported itself.
  CHttpPrimaryServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                     conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  // The entries it created stay for their secondary clients, without their
  // gap timers and stored messages, and no longer report to this server.
  ~CHttpPrimaryServer() override;

  int GetNextMessageSize() override { return queue->GetNextMessageSize(); }
  int ReceiveMessageEx(char **data) override { return queue->ReceiveMessageEx(data); }
  int ReceiveMessage(char *buffer, int bufferLength) override { return queue->ReceiveMessage(buffer, bufferLength); }

  // Notify callbacks of the inner servers, and the gap timer's (the entry).
  static int http_primary_data_callback(void *server);
  static int http_primary_registration_callback(void *server);
  static int http_primary_reorder_timeout(void *entry);

 private:
  // The record fuzzer hands records to HandleData and HandleRegistration as
  // the inner servers would, without their sockets.
  friend struct HttpPrimaryServerRecords;

  void Release();
  void BuildInfoString(const CConduoCommandAnalyzer &analyzer);
  void OnDataMessages();
  void OnRegistrationMessages();
  // One message of either inner server: false stops the draining.
  bool HandleData(char *data, int length);
  bool HandleRegistration(char *data, int length);
  void AddClient(const char *key, const char *replyString, const char *id);
  void Deliver(http_client_entry_t *entry, const char *payload, int length);
  void StoreOutOfOrderMessage(http_client_entry_t *entry, uint64_t sequence, const char *payload, int length);
  void StartGapTimer(http_client_entry_t *entry);
  void StopGapTimer(http_client_entry_t *entry);

  conduo_server_t *dummyServer = nullptr;
  conduo_server_t *ndServer = nullptr;
  CReceivedMsgQueue *queue = nullptr;
};
