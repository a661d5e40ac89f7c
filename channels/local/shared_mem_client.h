// CSharedMemClient: opens the region and objects of a shared-memory server
// by the server name of its info string, from any process of the machine,
// and writes each post as one record under the write lock, growing the
// region when it is full. Each post first makes sure that the server lives.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>
#include <conduo/response_loop.h>

#include "local/shared_mem_region.h"
#include "platform/named_objects.h"
#include "runtime/pf_chan_client.h"

class CSharedMemClient : public CPfChanClient {
 public:
  // Reports and throws CPfChanException when the server's objects cannot
  // be opened or its region is not one.
  CSharedMemClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CSharedMemClient() override;

  // 0; -11 when the record was not written: the region is full at its
  // maximum, or another writer kept the lock for seconds (not reported),
  // or it cannot grow enough or is broken (reported); -59933, reported,
  // when the server has closed or died; -300 for unusable parts.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;

 private:
  void OpenRegion(const char *serverName);
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = nullptr, bool systemError = true);
  // Under the write lock: writes the record, growing the region first when
  // needed. 0, kShmemNoMessage, kShmemServerClosed, or a code to report.
  int Append(int64_t total, int count, const int *lengths, const char *const *buffers);
  // The post's answer to a result of Append, reported as it needs.
  int Answer(int result, int error);
  int Announce();
  int ServerClosed();
  int Refuse();

  ivo_event_t *readyEvent = nullptr;
  CSharedMemObject object;  // the descriptor stays open: a growth commits through it
  SharedMemHeader *region = nullptr;
  CSharedMemRegion ring{nullptr, nullptr, 0, nullptr};
  const char *readyNameFormat;
  int global;
  char mappingName[kShmemMappingNameSize] = {};
};
