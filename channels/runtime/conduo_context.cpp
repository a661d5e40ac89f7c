#include "runtime/conduo_context.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/comm_attributes.h"
#include "http_tunnel/http_client_entry.h"
#include "platform/msg_catalog.h"
#include "platform/os.h"
#include "runtime/debug_log.h"
#include "socket/ssl_adapter.h"

CConduoContext *g_context = nullptr;
int g_processUseCount = 0;
config_handle g_configStore = nullptr;
qtls_slot g_responseLoopSlot{};
qtls_slot g_threadChannelTableSlot{};
compare_exchange_fn g_compareExchange = nullptr;
ChannelSettings g_settings;

std::mutex g_retrySettingLock;
std::mutex g_sslAdapterLock;
std::mutex g_attribLibraryLock;

namespace {

constexpr int kPathSize = 2048;
constexpr long long kSharedMemoryUnit = 1047552;  // 1023 x 1024, the unit of the size settings

void delete_thread_table(void *table) { delete static_cast<ThreadTable *>(table); }

// The HTTP client table's entries belong to the library, not to the objects
// that inserted them: they go with the table.
void delete_client_table(void *table) {
  http_client_table_release(static_cast<ThreadTable *>(table));
  delete_thread_table(table);
}

// The value of a setting when it counts: present, not empty, a number that
// is not negative and whose product with `unit` fits an int32. The number is
// read as atoi reads it ("12x" is 12, "abc" is 0), but in 64 bits.
bool setting_value(const char *key, long long unit, int *out) {
  const char *text = config_get_attrib(g_configStore, key);
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || value < 0 || value > INT32_MAX / unit) return false;
  *out = static_cast<int>(value * unit);
  return true;
}

bool is_product_one() {
  char scratch[kPathSize];
  return os_get_product(scratch, sizeof scratch) == 1;
}

// Reads one setting: its value when it counts and passes `acceptable`, else
// the product-1 default where one is given, else the current value stays.
void read_setting(const char *key, long long unit, int *setting, int productOneDefault = -1,
                  bool (*acceptable)(int) = nullptr) {
  int value;
  if (setting_value(key, unit, &value) && (!acceptable || acceptable(value))) {
    *setting = value;
  } else if (productOneDefault >= 0 && is_product_one()) {
    *setting = productOneDefault;
  }
}

ThreadTable *table_in(const qtls_slot &slot) {
  return g_context ? static_cast<ThreadTable *>(qtls_get(slot)) : nullptr;
}

bool create_table_in(const qtls_slot &slot) {
  if (!g_context) return false;
  if (qtls_get(slot)) return true;
  auto *table = new (std::nothrow) ThreadTable;
  if (!table) return false;
  if (!qtls_set(slot, table)) {
    delete table;
    return false;
  }
  return true;
}

void destroy_table_in(const qtls_slot &slot) {
  if (!g_context) return;
  delete static_cast<ThreadTable *>(qtls_get(slot));
  qtls_set(slot, nullptr);
}

}  // namespace

CConduoContext::CConduoContext() {
  catalogPath = nullptr;
  MsgHandlerInitFunction();
  g_compareExchange = os_lookup_compare_exchange();
  g_configStore = new_config();
  qtls_alloc(&g_responseLoopSlot);
  qtls_alloc(&g_threadChannelTableSlot, delete_thread_table);
  qtls_alloc(&secondaryServerTableSlot, delete_thread_table);
  qtls_alloc(&clientTableSlot, delete_client_table);
  qtls_alloc(&threadUseSlot);
  LoadMessageCatalog();
  AddChannelConfigureFile();
  ReadChannelSettings();
  OpenDebugLog();
}

void CConduoContext::LoadMessageCatalog() {
  char path[kPathSize];
  if (!os_data_file_path("conduo_msgs", path, sizeof path)) return;
  catalogPath = os_strdup(path);
  AddResourceFile(catalogPath);
}

void CConduoContext::AddChannelConfigureFile() {
  char path[kPathSize];
  if (!os_data_file_path("channel_configure.dat", path, sizeof path)) return;
  if (os_is_file_exist(path)) config_add_ini_file_source(g_configStore, path);
}

void CConduoContext::ReadChannelSettings() {
  ChannelSettings &s = g_settings;
  read_setting("shared_memory_max_size", kSharedMemoryUnit, &s.sharedMemoryMaxSize, 50 * kSharedMemoryUnit);
  read_setting("tcp_buffer_size", 1024, &s.tcpBufferSize);
  // A ring needs two slots at least (one always stays free), and the table
  // one slot: smaller values would divide by zero or accept nothing.
  read_setting("link_list_array_size", 1, &s.linkListArraySize, -1, [](int v) { return v >= 2; });
  read_setting("link_list_queue_size", 1, &s.linkListQueueSize);
  read_setting("max_ll_servers", 1, &s.maxLlServers, 1024, [](int v) { return v >= 1; });
  read_setting("shared_memory_lock_free_max_size", kSharedMemoryUnit, &s.sharedMemoryLockFreeMaxSize,
               10 * kSharedMemoryUnit);
  read_setting("shared_memory_max_files_number", 1, &s.sharedMemoryMaxFilesNumber);
}

void CConduoContext::OpenDebugLog() {
  char processName[kPathSize] = {};
  os_get_process_name(processName, sizeof processName);
  const char *severity = config_get_attrib(g_configStore, "ChannelDebugSeverity");
  const char *fileName = config_get_attrib(g_configStore, "ChannelDebugFilename");
  if (severity && *severity) g_debugSeverity.store(std::atoi(severity), std::memory_order_relaxed);
  if (!fileName) return;
  char path[kPathSize];
  int n = std::snprintf(path, sizeof path, "%s_%s%d.%s", fileName, processName, os_get_process_id(), "txt");
  if (n < 0 || n >= static_cast<int>(sizeof path)) return;  // a name that does not fit is not used
  debug_log_open(path);
}

void CConduoContext::Destroy(bool atProcessExit) {
  // The calling thread's tables go with the context; other threads' tables
  // are released by their own conduo_pt_uninit.
  destroy_thread_channel_table();
  destroy_secondary_server_table();
  destroy_client_table();
  qtls_free(&g_responseLoopSlot);
  qtls_free(&g_threadChannelTableSlot);
  qtls_free(&secondaryServerTableSlot);
  qtls_free(&clientTableSlot);
  qtls_free(&threadUseSlot);
  delete_config(g_configStore);
  g_configStore = nullptr;
  RemoveResourceFile(catalogPath);
  if (catalogPath) os_strdup_free(catalogPath);
  catalogPath = nullptr;
  MsgHandlerDestroyFunction();
  debug_log_close();
  // The run-time loaded libraries are unloaded here, but not at process
  // exit, where OpenSSL's own exit handlers may already have run.
  if (!atProcessExit) {
    ssl_adapter_teardown();
    comm_attributes_library_release();
  }
}

int CConduoContext::AddThreadUse() {
  intptr_t count = reinterpret_cast<intptr_t>(qtls_get(threadUseSlot)) + 1;
  qtls_set(threadUseSlot, reinterpret_cast<void *>(count));
  return static_cast<int>(count);
}

int CConduoContext::ReleaseThreadUse() {
  intptr_t count = reinterpret_cast<intptr_t>(qtls_get(threadUseSlot)) - 1;
  qtls_set(threadUseSlot, reinterpret_cast<void *>(count));
  return static_cast<int>(count);
}

ivo_response_loop_t *conduo_thread_loop() {
  return g_context ? static_cast<ivo_response_loop_t *>(qtls_get(g_responseLoopSlot)) : nullptr;
}

void conduo_set_thread_loop(ivo_response_loop_t *loop) {
  if (g_context) qtls_set(g_responseLoopSlot, loop);
}

const char *conduo_config_value(const char *key) { return g_context ? config_get_attrib(g_configStore, key) : nullptr; }

int conduo_config_seconds_in_ms(const char *key, int defaultSeconds) {
  const char *text = conduo_config_value(key);
  long long seconds = text && *text ? std::strtoll(text, nullptr, 10) : defaultSeconds;
  if (seconds < 0) seconds = defaultSeconds;
  return static_cast<int>(std::min<long long>(seconds, INT_MAX / 1000) * 1000);
}

ThreadTable *thread_channel_table() { return table_in(g_threadChannelTableSlot); }
ThreadTable *secondary_server_table() { return g_context ? table_in(g_context->secondaryServerTableSlot) : nullptr; }
ThreadTable *client_table() { return g_context ? table_in(g_context->clientTableSlot) : nullptr; }

bool create_thread_channel_table() { return create_table_in(g_threadChannelTableSlot); }
void destroy_thread_channel_table() { destroy_table_in(g_threadChannelTableSlot); }
bool create_secondary_server_table() { return g_context && create_table_in(g_context->secondaryServerTableSlot); }
void destroy_secondary_server_table() {
  if (g_context) destroy_table_in(g_context->secondaryServerTableSlot);
}
bool create_client_table() { return g_context && create_table_in(g_context->clientTableSlot); }
void destroy_client_table() {
  if (!g_context) return;
  if (ThreadTable *table = client_table()) http_client_table_release(table);
  destroy_table_in(g_context->clientTableSlot);
}

// The exit handler: a context still built when the process ends is torn
// down. It runs after the program's own exit handlers.
__attribute__((destructor)) static void conduo_exit_handler() {
  if (!g_context) return;
  g_context->Destroy(true);
  delete g_context;
  g_context = nullptr;
}
