// CHttpsServer: the server end of channel type 9. It has no transport of
// its own: it creates one inner full-duplex server through the C interface
// and forwards the receiving operations to it. The inner server calls the
// owner's notify and error callbacks directly.
//
// - Mode 1 (server state 1): the inner primary server listens on "OFWPort"
//   (443 when unset) for the tunnel that a proxy opens to it; the info
//   string carries the inner info string and server_fd_primary 2, so that
//   a client opened on it goes through the proxy.
// - Mode 2 (server state 2): the inner secondary server reads the far
//   side's direction on the connection of the HTTPS client that this thread
//   opened on the same string; create it after that client told event 1
//   (or, synchronous, returned). Its info string carries the inner info
//   string and server_fd_secondary 4.
// - Any other state: no inner server; receiving answers -300.
// Used on the thread that created it.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "runtime/pf_chan_server.h"

class CHttpsServer : public CPfChanServer {
 public:
  // Reports -59927 and throws CPfChanException when the inner server
  // cannot be created.
  CHttpsServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
               conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  ~CHttpsServer() override;

  int GetNextMessageSize() override { return conduo_get_next_msg_size(inner); }
  int ReceiveMessageEx(char **data) override { return conduo_receive_message_ex(inner, data); }
  int ReceiveMessage(char *buffer, int length) override { return conduo_receive_message(inner, buffer, length); }
  // The inner full-duplex server's flush, so that the owner's flush means
  // what it means on that server.
  void Flush() override { conduo_flush_server(inner); }

  conduo_server_t *Inner() const { return inner; }

 private:
  void BuildTunnelConnectionString(const CConduoCommandAnalyzer &analyzer, CConnectionStringBuilder *builder);
  void CreateInnerServer(const char *connectionString);

  conduo_server_t *inner = nullptr;
};
