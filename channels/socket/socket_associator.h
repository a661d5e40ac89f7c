// CSocketAssociator: one socket's network events on the loop of the thread
// that made it, handed to up to six kinds of interest, each with its own
// callback; and what the objects of one full-duplex connection share (the
// SSL session, the share count, the hello uuid, the thread-table key, the
// close notification). Everything runs on that thread; no lock is taken.
//
// One auto-reset event carries all network events of the socket. The first
// registration binds the event to the loop through a 1 ms timer (BindEvent),
// so that a holder may finish setting itself up before any callback runs;
// later registrations only change the selected mask. Once detached (the
// socket is being closed), nothing is bound or selected any more.
#pragma once

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "platform/sockets.h"
#include "runtime/destruction_safe_object.h"
#include "runtime/qnew.h"

struct CSslAdapter;

// The folded result of GetNetworkEvents.
struct SocketNetworkEvents {
  int error = 0;
  int connect = 0;
  int write = 0;
  int read = 0;
};

class CSocketAssociator : public QNew, public CDestructionSafeObject {
 public:
  // Interest kinds (bit values).
  enum Kind : int {
    CONNECT = 1,      // FD_CONNECT
    WRITE = 2,        // FD_WRITE, shared with WRITE_RECV
    READ = 4,         // FD_READ and FD_CLOSE, shared with READ_SEND
    ERROR = 8,        // FD_OOB; also takes failed connects and failed events
    WRITE_RECV = 16,  // FD_WRITE, for a second party
    READ_SEND = 32,   // FD_READ and FD_CLOSE, for a second party
  };
  // A kind's callback; it gets the registered argument, its result is ignored.
  using Callback = int (*)(void *arg);

  // Throws CPfChanException(-59924, "") when the event cannot be created.
  CSocketAssociator(SOCKET socket, ivo_response_loop_t *responseLoop);
  ~CSocketAssociator() override;

  // 0, or -1 for a value that is no kind, a refused binding timer or a failed
  // selection (the kind stays registered in the last two cases).
  int Register(int kind, Callback callback, void *arg);
  // 0 (also for a kind not registered), or -1 for a value that overlaps the
  // registered kinds without being one kind, a refused removal from the loop
  // or a failed selection.
  int Unregister(int kind);
  // The socket is about to be closed: stop watching it for good.
  void Detach();

  void SetNotification(conduo_client_notification_t callback, void *data);
  void ClearNotification();
  // Tells the owner that the connection closed: notifyCallback(notifyData, 1).
  void Notify();

  // Takes and clears the socket's recorded network events; all 0 on failure.
  // The error code of a failed event is kept in lastEventError.
  void GetNetworkEvents(SOCKET socket, SocketNetworkEvents *out);
  // The callback and argument registered for `kind`; false when it is not
  // registered. Lets a holder that borrows a kind give it back.
  bool GetRegistration(int kind, Callback *callback, void **arg) const;

  // SSL on the socket (socket_associator_ssl.cpp). InitSsl sets a session up
  // from the communication attributes (mode 1 client, 2 server): 0, or the
  // failure. From then on HasSsl is non-zero, whatever InitSsl gave, so that
  // a connection that asked for SSL never falls back to plain text. Without
  // a session the operations fail (-1) and the error text is "", or why the
  // set-up failed before the SSL library was asked (refused attributes).
  int InitSsl(int mode, const char *configurePath, int useDefault);
  // 0 done, 1 in progress (step again on READ or WRITE), any other failure.
  int ConnectSsl(const char *host);
  int AcceptSsl();
  // Bytes read, 0 nothing yet, -1 the peer closed, -2 error, -3 the socket
  // must be writable before the session reads on.
  int ReadSsl(char *buffer, int length);
  int WriteSsl(const char *data, int length);  // bytes taken, 0 would block, < 0 error
  int CleanupSsl();                            // ends the session; 0
  int HasSsl() const;
  const char *GetSslErrorText();  // never NULL

  static int OnEvent(void *associator);    // loop callback of `event`
  static int BindEvent(void *associator);  // the one-shot binding timer

  // Read and written directly by the holders.
  int shareCount = 0;
  SOCKET socket;  // never closed here
  int kinds = 0;
  long networkEvents = 0;
  ivo_event_t *event = nullptr;
  ivo_response_handle_t eventWaitObject = nullptr;
  ivo_response_handle_t timerWaitObject = nullptr;
  Callback callbacks[6] = {};  // CONNECT, WRITE, READ, WRITE_RECV, READ_SEND, ERROR
  void *args[6] = {};
  ivo_response_loop_t *responseLoop;
  void *sslSession = nullptr;          // the socket's SSL session (SSL operations)
  CSslAdapter *sslAdapter = nullptr;   // the process-wide SSL adapter, once set up
  int sslRequested = 0;                // InitSsl was called: SSL or nothing
  const char *sslSetUpFailure = nullptr;  // static text: why InitSsl failed without a session
  char *helloUuid = nullptr;           // os_strdup copy
  int detached = 0;
  char *tableKey = nullptr;            // os_strdup copy
  conduo_client_notification_t notifyCallback = nullptr;
  void *notifyData = nullptr;
  int lastEventError = 0;  // Winsock error of the last failed network event (a refused connect)
  // FD_CLOSE came: the peer ended the connection, or reset it (endError).
  // Lets a writer that is no reader learn of it.
  bool ended = false;
  int endError = 0;

 private:
  void Dispatch();
};
