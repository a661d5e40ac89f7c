// CHttpSecondaryClient: the web-server side's client end of channel type 12,
// opened (asynchronously only) with a registered far receiver's info string.
// It finds the receiver's entry in the thread HTTP client table and forwards
// every post to an inner asynchronous client on the reply connection string
// that came with the registration; the owner's connect callback serves that
// inner client. Closing it tells the far receiver, then frees the entry.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "runtime/pf_chan_client.h"

class CHttpSecondaryClient : public CPfChanClient {
 public:
  // Reports and throws CPfChanException when a step fails.
  CHttpSecondaryClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback,
                       void *connectData, conduo_connect_callback_t connectCallback, int flags);
  ~CHttpSecondaryClient() override;

  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;
  int PrepareClose() override { return 1; }

 private:
  [[noreturn]] void Fail(int code, const char *insert);
  void RemoveEntry();
  // Runs one operation of the inner client, whose deletion waits till it ends.
  template <typename Operation>
  int Forward(Operation operation) {
    CPfChanClient *inner = client_of(innerClient);
    CDestructionGuard guard(inner);
    return operation(inner);
  }

  conduo_client_t *innerClient = nullptr;
  char *ownKey = nullptr;  // the normalised connection string it was opened with
};
