// CSharedMemServer (channel types 2, 10 and 11): creates the named region,
// its two locks and its ready event, and waits on the event in its
// thread's loop; clients in other processes of the machine write records
// into the region, and the server copies them out under the read lock.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>
#include <conduo/response_loop.h>

#include "local/shared_mem_region.h"
#include "platform/named_objects.h"
#include "runtime/pf_chan_server.h"

class CSharedMemServer : public CPfChanServer, private CSharedMemBacking {
 public:
  // Reports and throws CPfChanException when the region or one of its
  // objects cannot be made; -100, unreported, when no name is free. The
  // base always carries channel type 2, whatever `type` is.
  CSharedMemServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                   conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback,
                   unsigned type);
  ~CSharedMemServer() override;

  int GetNextMessageSize() override;
  int ReceiveMessageEx(char **data) override;
  int ReceiveMessage(char *buffer, int length) override;

  const char *Name() const { return name; }
  const char *MappingName() const { return mappingName; }
  int64_t RegionSize() const { return regionSize; }  // bytes reserved, header included
  int32_t Capacity() const { return region ? ring.Load(region->capacity) : 0; }

 private:
  void CreateNamedRegion();
  int SharedMemNamedCreate(bool removeEnded);
  void RemoveEndedServers();
  int TakenAt(const char *what, const char *objectName);
  void CloseRegion();
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = nullptr);
  void StopOnBadRegion();
  void WaitForTheWriter();
  template <typename Take>
  int UnderReadLock(Take take);
  static int shmem_server_event_callback(void *server);

  int64_t CommittedSize() override { return shm_region_committed(&mapping); }
  bool Commit(int64_t bytes) override { return shm_region_commit(&mapping, static_cast<uint64_t>(bytes)); }

  [[maybe_unused]] int givenType;  // the type the factory was given (2, 10 or 11); used nowhere else
  int receiveCapacity = 1024;
  char *receiveBuffer = nullptr;
  char *name = nullptr;
  ivo_event_t *readyEvent = nullptr;
  named_sem *readLockEvent = nullptr;
  named_sem *writeLockEvent = nullptr;
  shm_region mapping;
  ivo_response_handle_t readyWait = nullptr;
  SharedMemHeader *region = nullptr;
  CSharedMemRegion ring{nullptr, 0, nullptr};
  const char *lockNameFormat;
  const char *readyNameFormat;
  int64_t reserveSize;
  int64_t regionSize = 0;
  int global;
  char iniPath[kShmemIniPathSize] = {};
  char mappingName[kShmemMappingNameSize] = {};
  bool regionBroken = false;  // a check failed: the region is not touched again
};
