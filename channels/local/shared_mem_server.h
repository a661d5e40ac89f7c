// CSharedMemServer (channel types 2, 10 and 11): creates the named region,
// with its locks, and its ready event, and waits on the event in its
// thread's loop; clients in other processes of the machine write records
// into the region, and the server copies them out under the read lock. It
// holds the region's server lock while it serves, by which its clients
// know that it lives.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>
#include <conduo/response_loop.h>

#include "local/shared_mem_region.h"
#include "platform/named_objects.h"
#include "runtime/pf_chan_server.h"

class CSharedMemServer : public CPfChanServer {
 public:
  // Reports and throws CPfChanException when the region or one of its
  // objects cannot be made, and with -100 when the name (or every
  // generated one) is in use by a live server. The base always carries
  // channel type 2, whatever `type` is.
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
  const SharedMemHeader *Header() const { return region; }

 private:
  void CreateNamedRegion();
  int SharedMemNamedCreate(bool removeEnded);
  void RemoveEndedServers();
  int TakenAt(const char *what, const char *objectName);
  int Failed(int code, const char *objectName);
  void CloseRegion();
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = nullptr);
  void StopOnBadRegion();
  void WaitForTheWriter();
  template <typename Take>
  int UnderReadLock(Take take);
  static int shmem_server_event_callback(void *server);

  [[maybe_unused]] int givenType;  // the type the factory was given (2, 10 or 11); used nowhere else
  int receiveCapacity = 1024;
  char *receiveBuffer = nullptr;
  char *name = nullptr;
  ivo_event_t *readyEvent = nullptr;
  CSharedMemObject object;
  ivo_response_handle_t readyWait = nullptr;
  SharedMemHeader *region = nullptr;
  CSharedMemRegion ring{nullptr, nullptr, 0, nullptr};
  bool serving = false;  // this thread holds the region's server lock
  const char *readyNameFormat;
  int64_t reserveSize;
  int64_t regionSize = 0;
  int global;
  char iniPath[kShmemIniPathSize] = {};
  char mappingName[kShmemMappingNameSize] = {};
  char failedObject[kShmemMappingNameSize] = {};  // what the last creation step could not make or have
  bool regionBroken = false;
  bool writerStayed = false;  // the last pause for a client ran out  // a check failed: the region is not touched again
};
