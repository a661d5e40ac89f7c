// CSharedMemClient: opens the region and objects of a shared-memory server
// by the server name of its info string, from any process of the machine,
// and writes each post as one record under the write lock, growing the
// region when it is full.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>
#include <conduo/response_loop.h>

#include "local/shared_mem_region.h"
#include "platform/named_objects.h"
#include "runtime/pf_chan_client.h"

class CSharedMemClient : public CPfChanClient, private CSharedMemBacking {
 public:
  // Reports and throws CPfChanException when the server's objects cannot
  // be opened or its region is not one.
  CSharedMemClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CSharedMemClient() override;

  // 0; -11 when the record was not written: the region is full at its
  // maximum (not reported), cannot grow enough or is broken (reported);
  // -59933 when the server has closed; -300 for unusable parts.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;

 private:
  void OpenRegion(const char *serverName);
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = nullptr, bool systemError = true);
  // Under the write lock: writes the record, growing the region first when
  // needed. 0, kShmemNoMessage, or a code to report.
  int Append(int64_t total, int count, const int *lengths, const char *const *buffers, bool *wasEmpty);

  int64_t CommittedSize() override { return shm_region_committed(&mapping); }
  bool Commit(int64_t bytes) override { return shm_region_commit(&mapping, static_cast<uint64_t>(bytes)); }

  named_sem *readLockEvent = nullptr;
  named_sem *writeLockEvent = nullptr;
  ivo_event_t *readyEvent = nullptr;
  shm_region mapping;  // the descriptor stays open: a growth commits through it
  SharedMemHeader *region = nullptr;
  CSharedMemRegion ring{nullptr, 0, nullptr};
  const char *lockNameFormat;
  const char *readyNameFormat;
  int global;
  char mappingName[kShmemMappingNameSize] = {};
};
