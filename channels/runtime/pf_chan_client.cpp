#include "runtime/pf_chan_client.h"

#include "platform/memory.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"

namespace {
constexpr int kWaitObjectNotAdded = -59914;
constexpr int kWaitObjectNotRemoved = -59932;
constexpr int kConnected = 1;
}  // namespace

CPfChanClient::CPfChanClient(int channelType, int maxMsgSize, int maxMsgsNum, void *errorData,
                             conduo_error_callback_t errorCallback)
    : CConduoMsgManager(EndKind::Client, channelType, errorData, errorCallback),
      responseLoop(conduo_thread_loop()),  // unchecked: synchronous clients need none
      infoText() {
  this->maxMsgSize = maxMsgSize;
  this->maxMsgsNum = maxMsgsNum;
}

CPfChanClient::~CPfChanClient() {
  OpenNotification *record = openNotification;
  if (!record) return;
  // Closed before the loop ran the notification: it never comes.
  if (record->openTimer && ivo_response_remove_wait_object(record->openTimer) < 0) {
    record->client = nullptr;  // the loop still holds the timer: the record outlives us
    return;
  }
  qaw_free(record);
}

void CPfChanClient::ScheduleOpenNotification(void *connectData, conduo_connect_callback_t connectCallback) {
  if (!connectCallback || openNotification) return;  // no one to tell, or told already
  auto *record = static_cast<OpenNotification *>(qaw_malloc(sizeof(OpenNotification)));
  if (record && responseLoop) {
    *record = OpenNotification{this, connectData, connectCallback, nullptr, false};
    record->openTimer = ivo_response_add_timer(responseLoop, OnOpenNotification, record, 1, 0);
    if (record->openTimer) {
      openNotification = record;
      return;
    }
  }
  qaw_free(record);
  ReportOwnError(kWaitObjectNotAdded);
  throw CPfChanException(kWaitObjectNotAdded, "");
}

int CPfChanClient::OnOpenNotification(void *arg) {
  auto *record = static_cast<OpenNotification *>(arg);
  CPfChanClient *client = record->client;
  if (!client) {  // the client is gone; only the timer was left to remove
    if (ivo_response_remove_wait_object(record->openTimer) >= 0) qaw_free(record);
    return 0;
  }
  CDestructionGuard guard(client);
  // The timer repeats: it goes first, so the owner hears of the connection once.
  if (record->openTimer) {
    if (ivo_response_remove_wait_object(record->openTimer) < 0) {
      client->ReportOwnError(kWaitObjectNotRemoved);
    } else {
      record->openTimer = nullptr;
    }
  }
  if (!record->delivered) {
    record->delivered = true;
    record->connectCallback(record->connectData, kConnected);
  }
  if (!record->openTimer) {
    client->openNotification = nullptr;
    qaw_free(record);
  }
  return 0;  // the guard's release deletes a client closed inside the callback
}
