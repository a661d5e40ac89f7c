// CPfChanClient: the client end every transport implements. The C
// interface forwards posts and the close to its virtual operations.
#pragma once

#include <cstdint>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "runtime/conduo_msg_manager.h"

class CPfChanClient : public CConduoMsgManager {
 public:
  ~CPfChanClient() override;

  // Sends, queues or copies one message gathered from `count` parts, the
  // last part first. 0 or a negative code (or a transport's own status).
  virtual int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) = 0;
  // The C interface's post, of parts it has already checked: count >= 1,
  // both arrays given, and `total` their gathered_message_length (>= 0).
  // A transport that checks its parts in PostMessage overrides it to skip
  // the second pass; it answers as PostMessage would.
  virtual int PostCheckedMessage(int flags, int count, const int *lengths, const void *const *buffers,
                                 int32_t total) {
    (void)total;
    return PostMessage(flags, count, lengths, buffers);
  }
  virtual int SendData(const void *data, int length) = 0;
  // Non-zero lets conduo_close_client destroy the client now; 0 leaves its
  // deletion to the transport.
  virtual int PrepareClose() { return 1; }
  // Kept only by the transports that can tell of a lost connection.
  virtual int RegisterNotification(conduo_client_notification_t callback, void *data) {
    (void)callback;
    (void)data;
    return 0;
  }

  // For asynchronous opens of transports that connect inside their
  // constructor: one call of the connect callback with event 1 from the
  // thread's loop after 1 ms, never more. On a thread without a loop (or
  // when the timer cannot be added) reports -59914 and throws
  // CPfChanException (-59914): the event could never come.
  void ScheduleOpenNotification(void *connectData, conduo_connect_callback_t connectCallback);

 protected:
  // `maxMsgSize` and `maxMsgsNum`: the allowed_msg_size and allowed_msgs_num
  // of the client's connection string (0 when absent).
  CPfChanClient(int channelType, int maxMsgSize, int maxMsgsNum, void *errorData,
                conduo_error_callback_t errorCallback);

  ivo_response_loop_t *responseLoop;  // the creating thread's loop, NULL when it has none
  // A description of the server, the insert of connect failures; filled by
  // the transport.
  char infoText[1024];

 private:
  struct OpenNotification {
    CPfChanClient *client;  // NULL once the client is gone
    void *connectData;
    conduo_connect_callback_t connectCallback;
    ivo_response_handle_t openTimer;  // until it is really removed
    bool delivered;
  };
  static int OnOpenNotification(void *record);

  OpenNotification *openNotification = nullptr;  // pending, owned
};
