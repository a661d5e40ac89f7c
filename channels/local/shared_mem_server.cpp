#include "local/shared_mem_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/private_profile.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kSharedMemType = 2;
constexpr int kNoUsableName = -100;
constexpr int kCannotCreateEvent = -59924;
constexpr int kCannotCreateMapping = -59926;
constexpr int kCannotMapView = -59938;
constexpr int kCannotCreateLock = -59925;
constexpr int kCannotAddWait = -59914;
constexpr int kBufferTooSmall = -59923;
constexpr int kGeneratedNames = 10000;
// Waiting for a client inside its post: yields for tens of microseconds,
// far more than a post takes, then sleeps of 50 us up to the millisecond.
constexpr int kWriterYields = 64;
constexpr int kWriterSleeps = 20;
constexpr int kWriterSleepUs = 50;
constexpr int kBrokenRecord = INT32_MIN;  // a record that breaks the rules, found while taking it
constexpr std::size_t kGeneratedNameSize = 65;
constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kReadyStem[] = "pfchan_sm_ready_event_";

// The bytes to reserve: each message's record plus 4 bytes, plus 44, in
// pages, when the count is limited; else `reserveSize`. -1 when the
// limits are negative or the region would not fit the header's 32 bits.
int64_t region_size(int maxMsgSize, int maxMsgsNum, int64_t reserveSize) {
  if (maxMsgSize < 0 || maxMsgsNum < 0) return -1;
  if (maxMsgsNum == 0) return reserveSize;
  int64_t size = ((((int64_t{maxMsgSize} + 11) & ~int64_t{3}) * maxMsgsNum) + 4139) & ~(kShmemPage - 1);
  return size <= kShmemMaxSize ? size : -1;
}

// Removes what a server that ended without closing left under `name`: its
// region unless a live creator holds it (under the default name and under
// the plain one of OS types 20 and 21), and then its ready event, in the
// order of a closing server.
void remove_ended_server(const char *name, int global) {
  char ready[kShmemMappingNameSize];
  if (!shmem_ready_event_name(ready, sizeof ready, shmem_ready_name_format(global), name)) return;
  char mapping[kShmemMappingNameSize];
  if (shmem_default_mapping_name(mapping, sizeof mapping, name, global)) shm_region_remove_stale(mapping);
  if (shmem_default_mapping_name(mapping, sizeof mapping, name, 0)) shm_region_remove_stale(mapping);
  named_event_remove(ready);
}

}  // namespace

CSharedMemServer::CSharedMemServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum,
                                   void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                   conduo_error_callback_t errorCallback, unsigned type)
    : CPfChanServer(kSharedMemType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback),
      givenType(static_cast<int>(type)) {
  // At least one page, and no more than a 32-bit size field describes.
  reserveSize = std::clamp<int64_t>(
      std::max<int64_t>(analyzer.GetSharedMemSize(), g_settings.sharedMemoryMaxSize), kShmemPage, kShmemMaxSize);
  global = analyzer.IsShememGlobal();
  readyNameFormat = shmem_ready_name_format(global);

  receiveBuffer = static_cast<char *>(qaw_malloc(static_cast<std::size_t>(receiveCapacity)));
  if (!receiveBuffer) {
    SetLastError(ENOMEM);
    Fail(kCannotCreateMapping);
  }
  regionSize = region_size(maxMsgSize, maxMsgsNum, reserveSize);
  if (regionSize < 0) {
    SetLastError(maxMsgSize < 0 || maxMsgsNum < 0 ? EINVAL : EFBIG);
    Fail(kCannotCreateMapping);
  }
  if (const char *given = analyzer.GetServerName()) {
    // The name becomes part of object names and of a file path.
    if (!shmem_name_is_valid(given)) {
      SetLastError(EINVAL);
      Fail(kCannotCreateMapping, given);
    }
    name = os_strdup(given);
    if (!name) {
      SetLastError(ENOMEM);
      Fail(kCannotCreateMapping);
    }
  }

  CreateNamedRegion();

  readyWait = ivo_response_add_win32_event(responseLoop, shmem_server_event_callback, this, readyEvent, 0);
  if (!readyWait) Fail(kCannotAddWait);
  infoString.AddServerName(name);
  if (!global) infoString.AddSharedMemoryNotGlobal();
}

CSharedMemServer::~CSharedMemServer() { Release(); }

void CSharedMemServer::CreateNamedRegion() {
  int result;
  if (name) {
    result = SharedMemNamedCreate(true);
  } else {
    name = static_cast<char *>(qaw_malloc(kGeneratedNameSize));
    if (!name) {
      SetLastError(ENOMEM);
      Fail(kCannotCreateMapping);
    }
    result = kShmemNameTaken;
    for (int i = 0; i < kGeneratedNames && result == kShmemNameTaken; ++i) {
      std::snprintf(name, kGeneratedNameSize, "pfchan%d_%d", i, os_get_current_thread_id());
      result = SharedMemNamedCreate(i == 0);
    }
  }
  if (result == 0) return;
  if (result != kShmemNameTaken) Fail(result, failedObject[0] ? failedObject : nullptr);
  conduo_debug_log(this, 5, "Shared Memory Server: SharedMemNamedCreate failed\n");
  // Another user's objects never take a name (they are gone around), so a
  // live server of this user holds it.
  ReportOwnError(kNoUsableName, failedObject);
  Release();
  throw CPfChanException(kNoUsableName, "");
}

// One attempt with the current name: 0, kShmemNameTaken, or the code of
// a failure, with the last error of the call that failed and the object in
// failedObject; the caller reports it once the creation lock is released.
// The first attempt clears away what ended servers left.
int CSharedMemServer::SharedMemNamedCreate(bool removeEnded) {
  char folder[kNamedObjectFolderSize];
  if (!named_object_folder(folder, sizeof folder, true)) return Failed(kCannotCreateEvent, folder);
  NamedObjectCreationLock creating;
  if (!creating.held()) return Failed(kCannotCreateEvent, folder);
  char ready[kShmemMappingNameSize];
  if (!shmem_ready_event_name(ready, sizeof ready, readyNameFormat, name)) {
    SetLastError(ENAMETOOLONG);
    return Failed(kCannotCreateEvent, name);
  }
  if (removeEnded) RemoveEndedServers();

  readyEvent = named_event_create(ready);
  if (!readyEvent) {
    if (GetLastError() == EEXIST) return TakenAt("CreateEvent", ready);
    return Failed(kCannotCreateEvent, ready);
  }

  const int64_t size = regionSize;
  const int64_t firstCommit = std::min(size, kShmemPage);
  if (!build_shmem_mapping_name(mappingName, sizeof mappingName, name, global, 0, iniPath)) {
    SetLastError(ENAMETOOLONG);
    return Failed(kCannotCreateMapping, name);
  }
  int created = object.Create(mappingName);
  // A region whose server died is replaced.
  if (created == kNamedObjectExists && shm_region_remove_stale(mappingName) == 1) created = object.Create(mappingName);
  if (created == kNamedObjectExists) {
    iniPath[0] = '\0';  // the file is the publication of the server that holds the name
    return TakenAt("CreateFileMapping", mappingName);
  }
  if (created != 0) return Failed(kCannotCreateMapping, mappingName);
  if (!object.Map(size)) return Failed(kCannotMapView, mappingName);
  // Committed before it is touched: a full file system fails here, not
  // with SIGBUS at the first write.
  if (!object.Commit(firstCommit)) return Failed(kShmemCannotCommit, mappingName);
  ring = object.Region();
  region = ring.Header();
  if (!ring.Initialize(size, firstCommit, os_get_current_thread_id(), folder)) {
    region = nullptr;  // nothing for clients to see
    return Failed(kCannotCreateLock, mappingName);
  }
  serving = true;
  return 0;
}

// A ready event that nobody holds was left by a server that ended without
// closing (killed, or gone without conduo_delete_server): everything of its
// name goes, so that neither the name stays blocked nor the memory lost.
void CSharedMemServer::RemoveEndedServers() {
  named_event_for_each_orphan(
      [](void *server, const char *logical) {
        int isGlobal = std::strncmp(logical, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0;
        const char *rest = isGlobal ? logical + sizeof kGlobalPrefix - 1 : logical;
        if (std::strncmp(rest, kReadyStem, sizeof kReadyStem - 1) != 0) return;
        const char *ended = rest + sizeof kReadyStem - 1;
        if (!shmem_name_is_valid(ended)) return;
        remove_ended_server(ended, isGlobal);
        conduo_debug_log(server, 5, "Shared Memory Server: removed what the ended server %s left\n", ended);
      },
      this);
}

int CSharedMemServer::TakenAt(const char *what, const char *objectName) {
  conduo_debug_log(this, 5, "Shared Memory Server: %s with name %s failed: ERROR_ALREADY_EXISTS\n", what, objectName);
  std::snprintf(failedObject, sizeof failedObject, "%s", objectName);
  CloseRegion();
  return kShmemNameTaken;
}

int CSharedMemServer::Failed(int code, const char *objectName) {
  int error = GetLastError();
  std::snprintf(failedObject, sizeof failedObject, "%s", objectName);
  SetLastError(error);
  return code;
}

void CSharedMemServer::CloseRegion() {
  if (region) ring.Store(region->serverThread, 0);  // clients refuse to post from now on
  // The server's lock is released on this thread before the memory goes;
  // where that fails (a deletion on another thread, or a lock another
  // process changed), the page that holds it stays mapped, for this
  // thread's list of held locks points into it.
  bool lockHeld = (serving && !ring.ReleaseServerLife()) || ring.LockKept();
  serving = false;
  lockHeld ? object.CloseKeepingControl() : object.Close();
  region = nullptr;
  ring = CSharedMemRegion(nullptr, nullptr, 0, nullptr);
  if (iniPath[0]) {
    os_delete_file(iniPath);
    iniPath[0] = '\0';
  }
  // Last: while the event exists and is held, the name is known to be in use.
  ivo_event_close(readyEvent);
  readyEvent = nullptr;
}

void CSharedMemServer::Release() {
  if (readyWait) ivo_response_remove_wait_object(readyWait);
  readyWait = nullptr;
  CloseRegion();
  qaw_free(name);
  name = nullptr;
  qaw_free(receiveBuffer);
  receiveBuffer = nullptr;
}

void CSharedMemServer::Fail(int code, const char *insert) {
  insert ? ReportError(code, insert) : ReportError(code);
  Release();
  throw CPfChanException(code, "");
}

void CSharedMemServer::StopOnBadRegion() {
  if (regionBroken) return;
  regionBroken = true;
  // The ready event may stay signalled for ever now: the loop no longer
  // waits on it.
  if (readyWait) ivo_response_remove_wait_object(readyWait);
  readyWait = nullptr;
  ReportOwnError(kShmemBadRegion, mappingName);
}

int CSharedMemServer::shmem_server_event_callback(void *arg) {
  auto *server = static_cast<CSharedMemServer *>(arg);
  CDestructionGuard guard(server);
  // The event stays signalled, and this runs again, until
  // GetNextMessageSize finds the region empty.
  return server->notifyCallback(server->notifyData);
}

// One hold of the read lock: the size of the head record and, as `take`
// says, the record itself. Only the server moves readOffset, and a growth
// needs the read lock, so the record that was measured is the one taken,
// and a receive costs one lock instead of the three of asking for the size
// and then taking. `take` gets the length and answers the result, or
// kBrokenRecord.
template <typename Take>
int CSharedMemServer::UnderReadLock(Take take) {
  if (regionBroken || !region) return kShmemNoMessage;
  // Held by a client only while it grows the region: a short wait, and
  // else the event, which stays set, brings the loop back.
  int locked = ring.LockRead(kShmemServerLockWaitMs);
  if (locked == kShmemNoMessage) return kShmemNoMessage;
  if (locked != 0) {
    StopOnBadRegion();
    return kShmemNoMessage;
  }
  CSharedMemRegion::Ring found;
  int32_t length = 0;
  int peeked = ring.PeekLength(&found, &length);
  bool clientBusy = false;  // writing, or setting the event
  bool broken = false;
  int result = kShmemNoMessage;
  if (peeked == 0) {
    // The event is reset only while no client can be writing, and while
    // none is setting it: a client sets it after its write unless it is
    // set, so a record is never left unannounced. A client counted inside
    // the write lock is not disturbed in its lock (trying it would slow the
    // client down), until a pause has run out on it: it may have died there.
    int write = ring.Load(region->writers) != 0 && !writerStayed ? kShmemNoMessage : ring.LockWrite(0, true);
    if (write == 0) {
      // A writer that is setting the event finishes first; it sets it.
      CSharedMemRegion::Ring again;
      int announcing = ring.Snapshot(&again) && again.Empty() ? ring.LockAnnounce(0) : -1;
      if (announcing == 0) {
        ivo_event_reset(readyEvent);
        ring.Store(ring.Control()->announced, 0);
        ring.UnlockAnnounce();
      }
      clientBusy = announcing == kShmemNoMessage;
      broken = announcing == kShmemBadRegion;
      ring.UnlockWrite();
    } else {
      clientBusy = write == kShmemNoMessage;
      broken = !clientBusy;
    }
  } else if (peeked == 1) {
    result = take(length);
  }
  ring.UnlockRead();
  if (clientBusy) WaitForTheWriter();
  if (peeked < 0 || result == kBrokenRecord || broken || ring.LockKept()) {
    StopOnBadRegion();
    return kShmemNoMessage;
  }
  return result;
}

int CSharedMemServer::GetNextMessageSize() {
  return UnderReadLock([](int32_t length) { return length; });
}

// The region is empty and a client holds the write lock, writing a record
// or growing the region, or the announce lock, setting the event: the event
// stays set, so the loop calls again at once. The server pauses up to a
// millisecond here, which keeps a client that stalls inside its post from
// spinning the loop; but it yields first while the client is still busy,
// for a post takes microseconds, then sleeps in steps of 50 us, and goes on
// as soon as a record is there or the client is done: no client inside the
// write lock and the event set. The locks are released first, so that a
// client that grows the region is not kept waiting.
void CSharedMemServer::WaitForTheWriter() {
  writerStayed = false;
  for (int step = 0; step < kWriterYields + kWriterSleeps; ++step) {
    CSharedMemRegion::Ring now;
    if (!ring.Snapshot(&now) || !now.Empty() ||
        (ring.Load(region->writers) == 0 && ring.Load(ring.Control()->announced) == 1))
      return;
    if (step < kWriterYields) {
      os_sleep(0);
    } else {
      os_sleep_us(kWriterSleepUs);
    }
  }
  writerStayed = true;
}

int CSharedMemServer::ReceiveMessage(char *buffer, int length) {
  return UnderReadLock([&](int32_t n) {
    if (n > length) return kBufferTooSmall;  // the record stays
    return ring.TakeRecord(buffer, n) ? n : kBrokenRecord;
  });
}

int CSharedMemServer::ReceiveMessageEx(char **data) {
  return UnderReadLock([&](int32_t n) {
    if (n > receiveCapacity) {
      auto *grown = static_cast<char *>(qaw_realloc(receiveBuffer, static_cast<std::size_t>(n)));
      if (!grown) return kBufferTooSmall;  // the record stays for a later call
      receiveBuffer = grown;
      receiveCapacity = n;
    }
    if (!ring.TakeRecord(receiveBuffer, n)) return kBrokenRecord;
    *data = receiveBuffer;
    return n;
  });
}
