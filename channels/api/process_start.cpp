// Process and thread start and stop.

#include <new>

#include <conduo/conduo.h>

#include "local/link_list_server_table.h"
#include "runtime/conduo_context.h"

namespace {
constexpr int kNoContext = -100;
constexpr int kNotStarted = -200;
}  // namespace

extern "C" {

int conduo_pp_init(void) {
  try {
    if (!g_context) g_context = new (std::nothrow) CConduoContext;
  } catch (...) {
    // A context that cannot be built stays absent; conduo_pt_init then says so.
  }
  link_list_server_table_start();
  ++g_processUseCount;
  return 0;
}

int conduo_pp_uninit(void) {
  if (--g_processUseCount != 0) return 0;
  if (g_context) {
    g_context->Destroy(false);
    delete g_context;
    g_context = nullptr;
  }
  link_list_server_table_stop();
  return 0;
}

int conduo_pt_init(void *loop) {
  if (!g_context) return kNoContext;
  if (g_context->AddThreadUse() > 1) return 0;
  if (loop) conduo_set_thread_loop(static_cast<ivo_response_loop_t *>(loop));
  create_thread_channel_table();
  create_secondary_server_table();
  create_client_table();
  return 0;
}

int conduo_pt_uninit(void) {
  if (!g_context) return kNotStarted;
  int count = g_context->ReleaseThreadUse();
  if (count > 0) return 0;
  if (count < 0) {
    g_context->AddThreadUse();
    return kNotStarted;
  }
  destroy_thread_channel_table();
  destroy_secondary_server_table();
  destroy_client_table();
  return 0;  // the thread's loop stays stored
}

}  // extern "C"
