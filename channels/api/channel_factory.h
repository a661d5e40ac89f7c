// The two channel factories: a channel type and a connection string become
// a transport object, or NULL. Each transport takes one line in the class
// tables of channel_factory.cpp; the requests below construct it with the
// arguments its Part fixes and turn a failed construction into NULL.
//
// A constructor that fails reports first (ReportError) and then throws
// CPfChanException; the new-expression frees the memory of a half-built
// object, so the requests only catch and answer NULL. The analyzer lives
// only during the factory call: a transport copies what it keeps of it.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "runtime/pf_chan_client.h"
#include "runtime/pf_chan_exception.h"
#include "runtime/pf_chan_server.h"

// What conduo_create_server hands a server class.
struct ServerRequest {
  const CConduoCommandAnalyzer &analyzer;
  int maxMsgSize;
  int maxMsgsNum;
  void *notifyData;
  conduo_notify_callback_t notifyCallback;
  void *errorData;
  conduo_error_callback_t errorCallback;

  // T (analyzer, maxMsgSize, maxMsgsNum, notify data, notify callback,
  // error data, error callback, extra...); NULL when it cannot be
  // allocated or its constructor threw.
  template <class T, class... Extra>
  CPfChanServer *Make(Extra... extra) const {
    try {
      return new T(analyzer, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback, extra...);
    } catch (const CPfChanException &) {
      return nullptr;
    }
  }
};

// What open_client_channel hands a client class.
struct ClientRequest {
  const CConduoCommandAnalyzer &analyzer;
  void *errorData;
  conduo_error_callback_t errorCallback;
  void *connectData;
  conduo_connect_callback_t connectCallback;
  bool asynchronous;
  int flags;

  // Transports with a connect step after construction (ConnectToServer with
  // the analyzer), whichever class was built.
  template <class Sync, class Async>
  CPfChanClient *Connecting() const {
    if (asynchronous) {
      return Finish(MakeAsync<Async>(), [this](Async *client) { client->ConnectToServer(analyzer); });
    }
    return Finish(MakeSync<Sync>(), [this](Sync *client) { client->ConnectToServer(analyzer); });
  }

  // Transports that connect inside their constructor: the synchronous class
  // for both opens (the flags are ignored); an asynchronous open learns of
  // the connection through the open notification.
  template <class T>
  CPfChanClient *ConnectedAtOnce() const {
    return Finish(MakeSync<T>(), [this](T *client) {
      if (asynchronous) client->ScheduleOpenNotification(connectData, connectCallback);
    });
  }

  // Transports with nothing to do after construction.
  template <class Sync, class Async>
  CPfChanClient *Plain() const {
    return asynchronous ? static_cast<CPfChanClient *>(MakeAsync<Async>()) : MakeSync<Sync>();
  }
  template <class Async>
  CPfChanClient *AsyncOnly() const {
    return asynchronous ? MakeAsync<Async>() : nullptr;
  }

  // T (analyzer, error data, error callback), or NULL.
  template <class T>
  T *MakeSync() const {
    try {
      return new T(analyzer, errorData, errorCallback);
    } catch (const CPfChanException &) {
      return nullptr;
    }
  }
  // T (analyzer, error data, error callback, connect data, connect
  // callback, flags), or NULL.
  template <class T>
  T *MakeAsync() const {
    try {
      return new T(analyzer, errorData, errorCallback, connectData, connectCallback, flags);
    } catch (const CPfChanException &) {
      return nullptr;
    }
  }

  // Runs `step` on a built client; a step that throws (after its report)
  // destroys the client, so a NULL result leaves nothing behind.
  template <class T, class Step>
  static CPfChanClient *Finish(T *client, Step step) {
    if (!client) return nullptr;
    try {
      step(client);
    } catch (const CPfChanException &) {
      delete client;
      return nullptr;
    }
    return client;
  }
};

// The server factory behind conduo_create_server.
CPfChanServer *create_server_channel(unsigned type, const char *connectionString, int maxMsgSize, int maxMsgsNum,
                                     void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                     conduo_error_callback_t errorCallback);

// The client factory behind conduo_open_client (asynchronous false, connect
// data and callback NULL, flags 0) and conduo_open_async_client. NULL
// without a report when the string names no server.
CPfChanClient *open_client_channel(const char *connectionString, void *errorData,
                                   conduo_error_callback_t errorCallback, void *connectData,
                                   conduo_connect_callback_t connectCallback, bool asynchronous, int flags);
