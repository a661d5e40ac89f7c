// Channel type 6: messages between threads of one process. The server lives
// on the thread that created it; clients on any thread find it in the
// process-wide table by index and uuid, each take one of its queues, and
// post into it without a lock. The server's loop trigger stays set while
// messages wait; the server serves its queues in turn, batch by batch.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include <conduo/command_analyzer.h>

#include "local/link_list_queue.h"
#include "local/link_list_server_table.h"
#include "runtime/pf_chan_client.h"
#include "runtime/pf_chan_server.h"

class CLinkListServer : public CPfChanServer {
 public:
  CLinkListServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                  conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  ~CLinkListServer() override;

  int GetNextMessageSize() override;
  int ReceiveMessageEx(char **data) override;
  int ReceiveMessage(char *buffer, int bufferLength) override;
  void Close() override;
  int IsStillInUse() override;

  // A queue for a new client, or NULL when the server is closed or every
  // entry is busy. On the client's thread.
  CLinkListQueue *AcquireQueue();
  bool IsActive() const { return active_.load(std::memory_order_acquire) != 0; }
  const char *Uuid() const { return uuid_; }

  friend int ll_server_trigger_callback(void *server);

 private:
  // The queue entries, made as clients come: an array that grows by
  // doubling up to queueCount_ entries. An outgrown array is kept until the
  // server goes, for the server's thread may still be reading it.
  struct QueueArray {
    QueueArray *outgrown;
    int capacity;
    CLinkListQueue **entries;  // `capacity` of them, right behind the record
  };
  // The queue of entry `index`, below a count of filled entries read first.
  CLinkListQueue *QueueAt(int index) const { return queues_.load(std::memory_order_acquire)->entries[index]; }
  QueueArray *GrowQueueArray(QueueArray *array);  // lock_ held
  void ReleaseConstruction();
  [[noreturn]] void Fail(int code);

  std::atomic<int> active_{1};
  std::mutex lock_;  // the queue entries, and the making and reuse of queues
  CLinkListTrigger *trigger_ = nullptr;
  std::atomic<QueueArray *> queues_{nullptr};
  std::atomic<int> filledQueues_{0};  // entries 0 .. filledQueues_-1 hold a queue, the others none yet
  ivo_response_handle_t triggerWait_ = nullptr;
  int cursor_ = 0;
  int32_t untold_ = 0;  // messages of the current batch handed out but not yet taken off the trigger's count
  int queueCount_ = 256;  // entries at most
  int tableIndex_ = -1;
  char *uuid_ = nullptr;
};

int ll_server_trigger_callback(void *server);

// The live server that the string's ll_server_index and guid_identifier
// name, with one table reference taken on it; NULL when there is none.
CLinkListServer *find_link_list_server(const CConduoCommandAnalyzer &analyzer, int *index);

class CLinkListClient : public CPfChanClient {
 public:
  CLinkListClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  ~CLinkListClient() override;

  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int PostCheckedMessage(int flags, int count, const int *lengths, const void *const *buffers,
                         int32_t total) override;
  int SendData(const void *data, int length) override;

 private:
  // 0 when a post may go on, else the code it is refused with, reported.
  int Refusal() const;

  CLinkListServer *server_ = nullptr;
  CLinkListQueue *queue_ = nullptr;
  const std::thread::id owner_ = std::this_thread::get_id();  // the opener, its one producer
};
