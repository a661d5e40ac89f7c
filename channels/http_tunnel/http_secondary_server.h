// CHttpSecondaryServer: the far receiver of channel type 12 (server state 2,
// made from the web-server side's info string). It owns a registration
// lane: once the lane is connected, its one request registers this
// receiver (its uuid and info string) with the web-server side; after the
// answer to it, every message that arrives on the lane is for the owner.
//
// The server stands in the thread secondary-server table under its
// connection string, so that the primary client opened on this thread with
// the same string finds it, takes its uuid as sender id and waits for its
// registration. Its info string ends with the uuid (extra_cmd_line) and
// server_fd_secondary=4: opened on the web-server side it gives the
// secondary client that writes to this receiver. Used on its thread only.
#pragma once

#include <conduo/command_analyzer.h>

#include <string>

#include "http_tunnel/http_bunch.h"
#include "http_tunnel/http_one_way_channel.h"
#include "runtime/pf_chan_server.h"

class CHttpPrimaryClient;

class CHttpSecondaryServer : public CPfChanServer, public CHttpRegistrationOwner {
 public:
  // Reports and throws CPfChanException when a step fails; nothing is left
  // behind then.
  CHttpSecondaryServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                       conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  ~CHttpSecondaryServer() override;

  // What arrived on the lane after the registration's answer; -11 while the
  // lane has no inner server.
  int GetNextMessageSize() override;
  int ReceiveMessageEx(char **data) override;
  int ReceiveMessage(char *buffer, int bufferLength) override;

  int IsRegistered() const { return registered; }
  const char *GetUuid() const { return uuid; }
  // The client that waits for the registration (one at a time).
  void SetWaitingPrimaryClient(CHttpPrimaryClient *client) { waitingClient = client; }
  // A client going away stops waiting; another client's wait stays.
  void ForgetWaitingPrimaryClient(CHttpPrimaryClient *client) {
    if (waitingClient == client) waitingClient = nullptr;
  }
  // The lane's answer 200 to a registration: registered from now on; a
  // waiting client is released and told by the message callback that
  // follows.
  void OnRegistered() override;
  // Posts the registration: one record {uuid, 0} holding the info string.
  void SendRegistration();

  // The server of this thread under `key` (a normalised connection
  // string), or NULL.
  static CHttpSecondaryServer *Find(const char *key);

  // The lane's callbacks: its connection state; the answer to the
  // registration and every later arrival.
  static int http_secondary_connect_callback(void *server, int event);
  static int http_secondary_message_callback(void *server);

 private:
  void ReleaseWaitingClient();
  void RegisterInThreadTable(const char *key);
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = "");

  CHttpOneWayChannel *lane = nullptr;
  int registered = 0;
  CHttpPrimaryClient *waitingClient = nullptr;
  bool releasePending = false;
  CHttpBunch bunch;
  char *uuid = nullptr;
  std::string tableKey;  // empty until the server stands in the table
};
