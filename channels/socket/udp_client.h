// CUdpClient (channel type 1): resolves the server of an info string,
// connects a datagram socket to it (which only fixes the peer) and sends
// each post as one datagram, the parts from the last to the first. It runs
// on the posting thread and holds no lock.
#pragma once

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/pf_chan_client.h"

class CUdpClient : public CPfChanClient {
 public:
  // The most that the parts of one post may total.
  static constexpr int kPostLimit = 8192;

  // Reports and throws CPfChanException when the server cannot be resolved
  // (-59928) or the socket cannot be made (-59986) or connected (-59983).
  CUdpClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CUdpClient() override;

  // One datagram of the parts: 0; -59977 when the send failed or the parts
  // total more than 8192 bytes (reported, the latter refined as a message
  // too long); -300, with nothing sent, for parts that cannot make a
  // message. `flags` is not used.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  // One datagram of the bytes: 0, -59977 (reported), or -300 for a negative
  // length or no data with a positive one.
  int SendData(const void *data, int length) override;

 private:
  void ResolveAndConnect(const CConduoCommandAnalyzer &analyzer);

  SOCKET socket = INVALID_SOCKET;
  char postBuffer[kPostLimit];  // where a post of several parts is put together
};
