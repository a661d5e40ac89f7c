// CTcpClient: the synchronous client end of channel type 0. It finds the
// server of an info string by server_name, then server_full_name, then
// server_ip_name, connects a blocking TCP socket, and sends each post as
// one message frame before the post returns. It never reads and needs no
// loop. Posts from two threads on one client at the same time are not
// serialised.
#pragma once

#include <cstddef>

#include <netinet/in.h>
#include <sys/uio.h>

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/pf_chan_client.h"

class CTcpClient : public CPfChanClient {
 public:
  CTcpClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CTcpClient() override;  // shuts down and closes the socket, if any

  // The factory's connect step: resolves and connects; a failure has been
  // reported when it leaves through CPfChanException.
  void ConnectToServer(const CConduoCommandAnalyzer &analyzer);

  // One frame of the parts, the last part first: 0; -59977 when a send
  // failed (reported, refined by the socket error); -300, with nothing
  // sent, for parts that cannot make a frame (a negative length, a NULL
  // part with a positive length, a total above 2147483647). A count of 0
  // or less sends the empty frame. `flags` is not used.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int PostCheckedMessage(int flags, int count, const int *lengths, const void *const *buffers,
                         int32_t total) override;
  // One frame of one part; sends nothing (0) for no data or a length of 0
  // or less.
  int SendData(const void *data, int length) override;

  // Connects `socket` to the address, blocking; the asynchronous client
  // connects in its own way.
  virtual void Connect(sockaddr_in address);

 protected:
  void ResolveAndConnect(const CConduoCommandAnalyzer &analyzer);
  // Sends every byte of the buffers, in as few calls as the system allows;
  // the buffers are advanced past what was sent. 0, or -59977 (reported).
  int SendAll(iovec *buffers, int count);

  SOCKET socket = INVALID_SOCKET;
};
