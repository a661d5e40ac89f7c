// CUdpServer (channel type 1): one datagram is one message, without any
// header. It binds a datagram socket on a port of all local interfaces,
// reads it on the creating thread's loop, queues every datagram and calls
// the owner's notify callback after each read event. Delivery, order and
// duplication are what UDP gives.
//
// The maximum message size is the receive size: 8192 when 0 is given. A
// longer datagram is reported (-59923, then the recv failure) and dropped.
//
// Its info string: server_type 1, the limits given when not 0, then
// server_name, server_full_name, server_ip_name and the port really bound.
#pragma once

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/pf_chan_server.h"
#include "runtime/received_msg_queue.h"

class CUdpServer : public CPfChanServer {
 public:
  static constexpr int kDefaultMaxMsgSize = 8192;
  // The datagrams one read event takes at most: the rest raise the event
  // again on the next pass, so a flood neither starves the loop nor keeps
  // the owner from hearing of what arrived.
  static constexpr int kDatagramsPerEvent = 64;

  // Reports and throws CPfChanException when the socket, the queue, the
  // read event or the info string cannot be made; nothing is left behind.
  CUdpServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
             conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  ~CUdpServer() override;

  int GetNextMessageSize() override { return queue->GetNextMessageSize(); }
  int ReceiveMessageEx(char **data) override { return queue->ReceiveMessageEx(data); }
  int ReceiveMessage(char *buffer, int bufferLength) override { return queue->ReceiveMessage(buffer, bufferLength); }

  // The loop callback of the read event, with the server as argument: the
  // notify callback's result.
  static int EventCallback(void *server);
  // A read event: reads, queues, then the notify callback.
  int OnEvent();

 private:
  void CreateSocket(int port);
  void CreateQueue();
  void AttachEvent();
  void BuildInfoString();
  void ReadDatagrams();
  void Release();
  // `own`: no system call failed, so no system error refines the report.
  [[noreturn]] void Fail(int code, bool own = false);

  SOCKET socket = INVALID_SOCKET;
  char *buffer = nullptr;  // owned
  int bufferSize = 0;      // the receive size
  ivo_event_t *event = nullptr;
  ivo_response_handle_t waitObject = nullptr;
  CReceivedMsgQueue *queue = nullptr;
};
