// CPfChanServer: the server end every transport implements. Its
// constructor checks what every server needs (a notify callback, the
// thread's loop) and starts the info string; the transport appends its own
// items after it.
#pragma once

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "config/connection_string_builder.h"
#include "runtime/conduo_msg_manager.h"

class CPfChanServer : public CConduoMsgManager {
 public:
  // The size of the next message, or -11.
  virtual int GetNextMessageSize() = 0;
  // Lends the next message (`*data`); its size, or a negative code.
  virtual int ReceiveMessageEx(char **data) = 0;
  // Copies the next message: its size; -59923 when the buffer is too small
  // (the message stays); -11.
  virtual int ReceiveMessage(char *buffer, int bufferLength) = 0;
  // The first step of conduo_delete_server.
  virtual void Close() {}
  // Non-zero keeps conduo_delete_server from destroying: the transport
  // finishes the deletion itself.
  virtual int IsStillInUse() { return 0; }
  virtual void Flush() {}

  // The server's own connection string, for clients.
  const char *GetInfoString() const { return infoString.GetString(); }

 protected:
  // Reports and throws CPfChanException: -59999 without a notify callback,
  // then -59998 when the thread has no loop.
  CPfChanServer(int channelType, int maxMsgSize, int maxMsgsNum, void *notifyData,
                conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);

  void *notifyData;
  ivo_response_loop_t *responseLoop = nullptr;
  conduo_notify_callback_t notifyCallback;  // never NULL
  CConnectionStringBuilder infoString;

 private:
  void AttachResponseLoop();
};
