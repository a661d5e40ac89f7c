// The channel functions of the C interface. Each checks its handle and
// arguments and calls a virtual operation of the channel end. No exception
// crosses this boundary: a handle function answers NULL, the others the
// code a CPfChanException carries or -1.

#include <cstring>

#include <conduo/conduo.h>

#include "api/channel_factory.h"
#include "api/channel_handles.h"
#include "runtime/msg_buffer.h"

namespace {

constexpr int kBadArgument = -300;
constexpr int kFailedStep = -1;

// Runs `operation` on `end` with a guard held, so that an owner who deletes
// the end from a callback made meanwhile (the error callback of a failed
// post) gets the deferred deletion when the operation is over.
template <typename End, typename Operation>
int forward(End *end, Operation operation) noexcept {
  try {
    CDestructionGuard guard(end);
    return operation(end);
  } catch (const CPfChanException &e) {
    return e.code < 0 ? e.code : kFailedStep;
  } catch (...) {
    return kFailedStep;
  }
}

// The total of usable parts, or -1.
long long usable_parts_total(int count, const int *lengths, const void *const *buffers) {
  return count >= 1 && lengths && buffers ? gathered_message_length(count, lengths, buffers) : -1;
}

}  // namespace

extern "C" {

conduo_server_t *conduo_create_server(unsigned int type, const char *connection_string, int max_msg_size,
                                      int max_msgs_num, void *notify_data, conduo_notify_callback_t notify_callback,
                                      void *error_data, conduo_error_callback_t error_callback) {
  try {
    CPfChanServer *server = create_server_channel(type, connection_string, max_msg_size, max_msgs_num, notify_data,
                                                  notify_callback, error_data, error_callback);
    return server ? to_handle(server) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

conduo_client_t *conduo_open_client(const char *connection_string, void *error_data,
                                    conduo_error_callback_t error_callback) {
  try {
    CPfChanClient *client = open_client_channel(connection_string, error_data, error_callback, nullptr, nullptr,
                                                false, 0);
    return client ? to_handle(client) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

conduo_client_t *conduo_open_async_client(const char *connection_string, void *error_data,
                                          conduo_error_callback_t error_callback, void *connect_data,
                                          conduo_connect_callback_t connect_callback, int flags) {
  try {
    CPfChanClient *client = open_client_channel(connection_string, error_data, error_callback, connect_data,
                                                connect_callback, true, flags);
    return client ? to_handle(client) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int conduo_delete_server(conduo_server_t *handle) {
  CPfChanServer *server = server_of(handle);
  if (!server) return 0;
  try {
    server->Close();
    // A server still in use is deleted by its transport when its use ends.
    if (!server->IsStillInUse()) server->RequestDestruction();
  } catch (...) {
  }
  return 0;
}

int conduo_close_client(conduo_client_t *handle) {
  CPfChanClient *client = client_of(handle);
  if (!client) return 0;
  try {
    // 0: the transport deletes the client later.
    if (client->PrepareClose()) client->RequestDestruction();
  } catch (...) {
  }
  return 0;
}

const char *conduo_get_server_info_string(conduo_server_t *handle) {
  CPfChanServer *server = server_of(handle);
  return server ? server->GetInfoString() : nullptr;
}

int conduo_get_next_msg_size(conduo_server_t *handle) {
  CPfChanServer *server = server_of(handle);
  if (!server) return kBadArgument;
  return forward(server, [](CPfChanServer *s) { return s->GetNextMessageSize(); });
}

int conduo_receive_message_ex(conduo_server_t *handle, char **data) {
  CPfChanServer *server = server_of(handle);
  if (!server || !data) return kBadArgument;
  return forward(server, [data](CPfChanServer *s) { return s->ReceiveMessageEx(data); });
}

int conduo_receive_message(conduo_server_t *handle, char *buffer, int buffer_length) {
  CPfChanServer *server = server_of(handle);
  // Checked before anything is taken, so a bad buffer loses no message.
  if (!server || (!buffer && buffer_length > 0)) return kBadArgument;
  return forward(server, [buffer, buffer_length](CPfChanServer *s) {
    char *data = nullptr;
    int n = s->ReceiveMessageEx(&data);
    // A message longer than the buffer is taken all the same, not copied:
    // the result larger than the buffer tells the caller.
    if (n > 0 && n <= buffer_length) std::memcpy(buffer, data, static_cast<std::size_t>(n));
    return n;
  });
}

int conduo_flush_server(conduo_server_t *handle) {
  CPfChanServer *server = server_of(handle);
  if (!server) return kBadArgument;
  forward(server, [](CPfChanServer *s) {
    s->Flush();
    return 0;
  });
  return 0;
}

int conduo_post_message(conduo_client_t *handle, const void *data, int length) {
  CPfChanClient *client = client_of(handle);
  const void *parts[] = {data};
  long long total = usable_parts_total(1, &length, parts);
  if (!client || total < 0) return kBadArgument;
  return forward(client, [&](CPfChanClient *c) {
    return c->PostCheckedMessage(0, 1, &length, parts, static_cast<int32_t>(total));
  });
}

int conduo_post_message_ex(conduo_client_t *handle, int flags, int count, const int *lengths, void *const *buffers) {
  CPfChanClient *client = client_of(handle);
  const void *const *parts = buffers;
  long long total = usable_parts_total(count, lengths, parts);
  if (!client || total < 0) return kBadArgument;
  return forward(client, [&](CPfChanClient *c) {
    return c->PostCheckedMessage(flags, count, lengths, parts, static_cast<int32_t>(total));
  });
}

int conduo_get_max_msg_size_limit(const void *channel) {
  return channel ? end_of(channel)->MaxMsgSize() : kBadArgument;
}

int conduo_get_max_msgs_num_limit(const void *channel) {
  return channel ? end_of(channel)->MaxMsgsNum() : kBadArgument;
}

int conduo_register_client_notification(conduo_client_t *handle, conduo_client_notification_t callback,
                                        void *data) {
  CPfChanClient *client = client_of(handle);
  if (!client) return kBadArgument;
  return forward(client, [&](CPfChanClient *c) { return c->RegisterNotification(callback, data); });
}

}  // extern "C"
