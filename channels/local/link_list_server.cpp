#include "local/link_list_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "platform/os.h"
#include "platform/uuid.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"

namespace {
constexpr int kChannelType = 6;
constexpr int kNoMessage = -11;
constexpr int kTriggerNotAdded = -59914;
constexpr int kNoUuid = -59869;
constexpr int kNoTable = -59867;
constexpr int kTableFull = -59868;
constexpr int kNoServer = -59995;
constexpr int kNoQueue = -59994;
constexpr int kServerClosed = -59933;
constexpr int kSendFailed = -59977;
constexpr int kFirstQueueEntries = 16;

// A released table reference that was the last one destroys the server.
void release_server(CLinkListServer *server, int index) {
  if (g_linkListServerTable && g_linkListServerTable->ReleaseServer(index) == 0) server->RequestDestruction();
}
}  // namespace

// ---------------------------------------------------------------- server

CLinkListServer::CLinkListServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum,
                                 void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                 conduo_error_callback_t errorCallback)
    : CPfChanServer(kChannelType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
  if (analyzer.GetMaxClientsNum() > 0) queueCount_ = analyzer.GetMaxClientsNum();  // a negative count keeps 256

  trigger_ = new (std::nothrow) CLinkListTrigger;
  if (!trigger_) Fail(kTriggerNotAdded);

  trigger_->handle = ivo_response_trigger_create(1);
  if (trigger_->handle)
    triggerWait_ = ivo_response_add_trigger(responseLoop, ll_server_trigger_callback, this, trigger_->handle, 0);
  if (!triggerWait_) Fail(kTriggerNotAdded);

  uuid_ = orvo_uuid_generate_alloc();
  if (!uuid_) Fail(kNoUuid);

  if (!g_linkListServerTable) Fail(kNoTable);
  tableIndex_ = g_linkListServerTable->ClaimSlot(this);
  if (tableIndex_ < 0) Fail(kTableFull);

  infoString.AddGuidIdentifier(uuid_);
  infoString.AddLlServerIndex(tableIndex_);
  conduo_debug_log(this, 5, "LL server: Created. Connection string: %s.\n", infoString.GetString());
}

// Undoes what a failed construction acquired; the table slot is its last
// step, so it is never held here.
void CLinkListServer::ReleaseConstruction() {
  if (triggerWait_) ivo_response_remove_wait_object(triggerWait_);
  triggerWait_ = nullptr;
  if (trigger_) ivo_response_trigger_destroy(trigger_->handle);
  delete trigger_;
  trigger_ = nullptr;
  for (QueueArray *array = queues_.exchange(nullptr); array;) {
    QueueArray *outgrown = array->outgrown;
    qaw_free(array);
    array = outgrown;
  }
  orvo_uuid_generate_free(uuid_);
  uuid_ = nullptr;
}

void CLinkListServer::Fail(int code) {
  ReportOwnError(code);
  ReleaseConstruction();
  throw CPfChanException(code, "");
}

CLinkListServer::~CLinkListServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0, filled = filledQueues_.load(); i < filled; ++i) {
      CLinkListQueue *queue = QueueAt(i);
      if (queue->ReleaseRef() == 0) delete queue;
    }
  }
  ReleaseConstruction();
}

int ll_server_trigger_callback(void *arg) {
  auto *server = static_cast<CLinkListServer *>(arg);
  CDestructionGuard guard(server);
  server->trigger_->Refresh();
  return server->notifyCallback(server->notifyData);
}

// Serves the queues in turn: the unread count a visit finds becomes the
// queue's batch, served from the next visit on; while the batch lasts the
// cursor stays on the queue. Entries are filled from the first upward and
// never emptied, so the empty ones are the array's tail: visiting them one
// by one would change nothing, and the cursor passes them in one step.
// A visit that takes a snapshot first moves what waits in the overflow,
// so the server never waits for a client to post again.
int CLinkListServer::GetNextMessageSize() {
  const int filled = filledQueues_.load(std::memory_order_acquire);
  for (int step = 0; step < queueCount_;) {
    if (cursor_ >= filled) {
      step += queueCount_ - cursor_;
      cursor_ = 0;
      continue;
    }
    CLinkListQueue *queue = QueueAt(cursor_);
    if (queue->pending != 0) return queue->GetHeadSize();
    queue->TakeOverOverflow();
    queue->pending = queue->UnreadCount();
    ++step;
    if (++cursor_ == queueCount_) cursor_ = 0;
  }
  return kNoMessage;
}

int CLinkListServer::ReceiveMessageEx(char **data) {
  int size = GetNextMessageSize();
  if (size < 0) return size;
  CLinkListQueue *queue = QueueAt(cursor_);
  queue->Pop(data);
  // While a batch lasts, its messages still in the ring keep the trigger's
  // count above 0, so no removal before the batch's last could reset the
  // trigger: the removals of a batch are made in one step, at its end,
  // and the two threads meet on the count once per batch, not per message.
  ++untold_;
  if (--queue->pending == 0) {
    trigger_->Remove(untold_);
    untold_ = 0;
  }
  return size;
}

int CLinkListServer::ReceiveMessage(char *, int) { return 0; }

void CLinkListServer::Close() {
  active_.store(0, std::memory_order_release);
  if (triggerWait_) {
    ivo_response_remove_wait_object(triggerWait_);
    triggerWait_ = nullptr;
  }
}

int CLinkListServer::IsStillInUse() {
  if (!g_linkListServerTable) return 1;
  return g_linkListServerTable->ReleaseServer(tableIndex_);
}

CLinkListQueue *CLinkListServer::AcquireQueue() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsActive()) return nullptr;
  const int filled = filledQueues_.load(std::memory_order_relaxed);
  QueueArray *array = queues_.load(std::memory_order_relaxed);
  for (int i = 0; i < filled; ++i) {
    CLinkListQueue *queue = array->entries[i];
    if (!queue->IsBusy()) {
      queue->Reset();
      return queue;
    }
  }
  if (filled == queueCount_) return nullptr;
  if ((!array || filled == array->capacity) && !(array = GrowQueueArray(array))) return nullptr;
  CLinkListQueue *queue = new CLinkListQueue;
  if (!queue) return nullptr;
  if (!queue->IsValid()) {
    delete queue;
    return nullptr;
  }
  queue->AttachServer(trigger_);
  array->entries[filled] = queue;
  filledQueues_.store(filled + 1, std::memory_order_release);  // built whole before the server can see it
  return queue;
}

// The server's thread reads the filled count before the array, so the
// array it finds holds every entry the count names.
CLinkListServer::QueueArray *CLinkListServer::GrowQueueArray(QueueArray *array) {
  const int kept = array ? array->capacity : 0;
  const int capacity =
      kept >= queueCount_ / 2 ? queueCount_ : std::min(queueCount_, std::max(2 * kept, kFirstQueueEntries));
  auto *grown = static_cast<QueueArray *>(
      qaw_malloc(sizeof(QueueArray) + sizeof(CLinkListQueue *) * static_cast<std::size_t>(capacity)));
  if (!grown) return nullptr;
  grown->outgrown = array;
  grown->capacity = capacity;
  grown->entries = reinterpret_cast<CLinkListQueue **>(grown + 1);
  for (int i = 0; i < kept; ++i) grown->entries[i] = array->entries[i];
  queues_.store(grown, std::memory_order_release);
  return grown;
}

CLinkListServer *find_link_list_server(const CConduoCommandAnalyzer &analyzer, int *index) {
  *index = analyzer.Get_LL_ServerIndex();
  if (!g_linkListServerTable) return nullptr;
  CLinkListServer *server = g_linkListServerTable->AcquireServer(*index);
  if (!server) return nullptr;
  const char *guid = analyzer.GetGuidIdentifier();
  if (!guid || std::strcmp(guid, server->Uuid()) != 0) {
    release_server(server, *index);
    return nullptr;
  }
  return server;
}

// ---------------------------------------------------------------- client

CLinkListClient::CLinkListClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                 conduo_error_callback_t errorCallback)
    : CPfChanClient(kChannelType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {
  int index;
  server_ = find_link_list_server(analyzer, &index);
  if (!server_) {
    ReportOwnError(kNoServer);
    throw CPfChanException(kNoServer, "");
  }
  queue_ = server_->AcquireQueue();
  if (!queue_) {
    release_server(server_, index);
    ReportOwnError(kNoQueue);
    throw CPfChanException(kNoQueue, "");
  }
  queue_->AttachClient();
  conduo_debug_log(this, 5, "LL client: Created. Connection string: %s.\n", analyzer.GetConnectionString());
}

CLinkListClient::~CLinkListClient() {
  if (queue_->DetachClient() == 0) delete queue_;
  if (server_->IsStillInUse() == 0) server_->RequestDestruction();
  conduo_debug_log(this, 5, "LL client: Destroyed.\n");
}

// The queue has one producer, the thread that opened the client: a post
// from another thread is refused before it touches the queue.
int CLinkListClient::Refusal() const {
  if (std::this_thread::get_id() != owner_) {
    ReportOwnError(kSendFailed, "link-list client: posted from a thread other than the one that opened it");
    return kSendFailed;
  }
  if (!server_->IsActive()) {
    ReportOwnError(kServerClosed);
    return kServerClosed;
  }
  return 0;
}

int CLinkListClient::PostMessage(int flags, int count, const int *lengths, const void *const *buffers) {
  if (int refused = Refusal()) return refused;
  return queue_->Post(flags, count, lengths, buffers);
}

int CLinkListClient::PostCheckedMessage(int flags, int count, const int *lengths, const void *const *buffers,
                                        int32_t total) {
  if (int refused = Refusal()) return refused;
  return queue_->Post(flags, count, lengths, buffers, total);
}

int CLinkListClient::SendData(const void *, int) { return 0; }
