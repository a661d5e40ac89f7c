// CHttpPrimaryClient: the far sender of channel type 12 (asynchronous
// client, server state 2, opened from the web-server side's info string on
// the thread of the far receiver made from the same string). It owns a data
// lane. Posted messages gather in a bunch, each under the receiver's uuid
// and the next 64-bit sequence number; whenever the lane is idle (the
// previous request was answered "OK"), everything gathered goes out as one
// request.
//
// States: waiting (the lane is not connected, or the receiver is not yet
// registered), ready (the next post goes out at once), busy (a request is
// outstanding) and closing (closed with messages or a request pending; the
// client destroys itself when a response finds the bunch empty, or after
// 10 s at the latest). Used on its thread only.
#pragma once

#include <conduo/command_analyzer.h>

#include <cstdint>
#include <string>

#include "http_tunnel/http_bunch.h"
#include "runtime/pf_chan_client.h"

class CHttpOneWayChannel;
class CHttpSecondaryServer;

class CHttpPrimaryClient : public CPfChanClient {
 public:
  static constexpr int kCloseTimeoutMs = 10000;

  // Reports and throws CPfChanException when a step fails; nothing is left
  // behind then. `flags` go to the lane unchanged.
  CHttpPrimaryClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback,
                     void *connectData, conduo_connect_callback_t connectCallback, int flags);
  ~CHttpPrimaryClient() override;

  // Adds the message to the bunch (copied) under the next sequence number
  // and sends at once when ready: 0; -11 when the message could not be
  // added (its number is not used up then). `flags` are not used.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;
  // 1 (close now) when nothing is gathered and no request is outstanding;
  // otherwise 0, and the client destroys itself when an answer finds the
  // bunch empty, or after kCloseTimeoutMs.
  int PrepareClose() override;

  // The receiver's registration was answered: ready, and the owner is told.
  void OnRegistered();

  uint64_t NextSequence() const { return nextSequence; }
  int IsReady() const { return ready; }

  // The lane's callbacks; the close trigger's and close timer's.
  static int http_primary_connect_callback(void *client, int event);
  static int http_primary_response_callback(void *client);
  static int http_primary_close_callback(void *client);

 private:
  void BecomeReady();
  // The owner's connect callback, unless the owner has closed the client.
  void Tell(int event);
  // Hands the bunch to the lane.
  void Flush();
  // The paired receiver while it lives; NULL once it is gone.
  CHttpSecondaryServer *PairedServer() const;
  void RemoveCloseWaits();
  [[noreturn]] void Fail(int code, const char *insert = "");

  CHttpOneWayChannel *lane = nullptr;
  void *connectData;
  conduo_connect_callback_t connectCallback;
  int ready = 0;
  CHttpBunch bunch;
  std::string serverKey;  // the receiver's table key
  std::string remoteId;   // the receiver's uuid, our own copy
  uint64_t nextSequence = 1;
  ivo_response_trigger_t *closeTrigger = nullptr;
  ivo_response_handle_t closeTriggerWait = nullptr;
  ivo_response_handle_t closeTimerWait = nullptr;
};
