// The process context: what the library keeps process-wide from the first
// conduo_pp_init to the last conduo_pp_uninit, and the per-thread state
// that conduo_pt_init creates.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include <conduo/response_loop.h>

#include "platform/atomics.h"
#include "platform/config_store.h"
#include "platform/tls.h"

// A string-keyed table of one thread: full-duplex sockets by connection
// string or hello uuid, HTTP secondary servers, HTTP clients. The table owns
// its keys; the values belong to the objects that insert them.
using ThreadTable = std::unordered_map<std::string, void *>;

// The channel settings of the settings file, in bytes or counts. They keep
// their values across a teardown: a later context starts from them.
struct ChannelSettings {
  int sharedMemoryMaxSize = 1047552;
  int tcpBufferSize = 262144;
  int linkListArraySize = 1024;
  int linkListQueueSize = 12000;
  int maxLlServers = 256;
  int sharedMemoryLockFreeMaxSize = 102400;  // read, not used
  int sharedMemoryMaxFilesNumber = 10000;    // read, not used
};

class CConduoContext {
 public:
  CConduoContext();
  // `atProcessExit`: the exit handler is tearing down; libraries that other
  // exit handlers (OpenSSL's) may already have finished with stay loaded.
  void Destroy(bool atProcessExit);

  int AddThreadUse();
  int ReleaseThreadUse();

  qtls_slot threadUseSlot{};
  qtls_slot secondaryServerTableSlot{};
  qtls_slot clientTableSlot{};
  char *catalogPath = nullptr;

 private:
  void LoadMessageCatalog();
  void AddChannelConfigureFile();
  void ReadChannelSettings();
  void OpenDebugLog();
};

// Process-wide state. The context pointer and the counts are touched only by
// the start and stop functions, which callers serialise.
extern CConduoContext *g_context;
extern int g_processUseCount;
extern config_handle g_configStore;       // valid while a context exists
extern qtls_slot g_responseLoopSlot;
extern qtls_slot g_threadChannelTableSlot;
extern compare_exchange_fn g_compareExchange;
extern ChannelSettings g_settings;

// Locks built when the library is loaded; each guards one lazily created
// process-wide object.
extern std::mutex g_retrySettingLock;    // retry setting of the full-duplex asynchronous client
extern std::mutex g_sslAdapterLock;      // the SSL adapter
extern std::mutex g_attribLibraryLock;   // the attribute library

// The calling thread's loop, or NULL (also when there is no context).
ivo_response_loop_t *conduo_thread_loop();
void conduo_set_thread_loop(ivo_response_loop_t *loop);

// A setting of the process-wide store, or NULL (also when there is no context).
const char *conduo_config_value(const char *key);
// A setting that counts whole seconds, in milliseconds: `defaultSeconds`
// when it is unset, empty or negative (a negative wait would never end),
// and no more than an int of milliseconds holds. Read as atoi reads it.
int conduo_config_seconds_in_ms(const char *key, int defaultSeconds);

// The calling thread's tables; NULL when the thread has none.
ThreadTable *thread_channel_table();
ThreadTable *secondary_server_table();
ThreadTable *client_table();
bool create_thread_channel_table();
void destroy_thread_channel_table();
bool create_secondary_server_table();
void destroy_secondary_server_table();
bool create_client_table();
void destroy_client_table();
