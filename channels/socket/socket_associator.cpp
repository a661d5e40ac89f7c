#include "socket/socket_associator.h"

#include "platform/os.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"

namespace {

struct KindInfo {
  int kind;
  int slot;   // index into callbacks and args
  long mask;  // Winsock network events
  int partner;
  const char *name;
};

constexpr KindInfo kKinds[] = {
    {CSocketAssociator::CONNECT, 0, FD_CONNECT, 0, "CONNECT"},
    {CSocketAssociator::WRITE, 1, FD_WRITE, CSocketAssociator::WRITE_RECV, "WRITE"},
    {CSocketAssociator::READ, 2, FD_READ | FD_CLOSE, CSocketAssociator::READ_SEND, "READ"},
    {CSocketAssociator::ERROR, 5, FD_OOB, 0, "ERROR"},
    {CSocketAssociator::WRITE_RECV, 3, FD_WRITE, CSocketAssociator::WRITE, "WRITE_RECV"},
    {CSocketAssociator::READ_SEND, 4, FD_READ | FD_CLOSE, CSocketAssociator::READ, "READ_SEND"},
};

const KindInfo *find_kind(int kind) {
  for (const KindInfo &info : kKinds)
    if (info.kind == kind) return &info;
  return nullptr;
}

void remove_wait(ivo_response_handle_t *wait) {
  if (!*wait) return;
  ivo_response_remove_wait_object(*wait);
  *wait = nullptr;
}

}  // namespace

CSocketAssociator::CSocketAssociator(SOCKET socket, ivo_response_loop_t *responseLoop)
    : socket(socket), responseLoop(responseLoop) {
  event = ivo_event_create(0, 0);
  if (!event) throw CPfChanException(-59924, "");
  conduo_debug_log(this, 5, "Socket Associator: Created.\n");
}

CSocketAssociator::~CSocketAssociator() {
  CleanupSsl();
  // The wait objects go before the event they watch.
  remove_wait(&timerWaitObject);
  remove_wait(&eventWaitObject);
  ivo_event_close(event);
  os_strdup_free(tableKey);
  os_strdup_free(helloUuid);
  conduo_debug_log(this, 5, "Socket Associator: Destroyed.\n");
}

int CSocketAssociator::Register(int kind, Callback callback, void *arg) {
  bool first = kinds == 0;
  const KindInfo *info = find_kind(kind);
  if (!info) return -1;
  callbacks[info->slot] = callback;
  args[info->slot] = arg;
  conduo_debug_log(this, 5, "Socket Associator: Register %s.\n", info->name);
  kinds |= kind;
  if (networkEvents & info->mask) return 0;  // already selected
  networkEvents |= info->mask;
  if (detached) return 0;  // the socket is being closed: its number may already be another's
  if (first) {
    remove_wait(&timerWaitObject);
    timerWaitObject = ivo_response_add_timer(responseLoop, BindEvent, this, 1, 0);
    return timerWaitObject ? 0 : -1;
  }
  return WSAEventSelect(socket, event, networkEvents) == 0 ? 0 : -1;
}

int CSocketAssociator::BindEvent(void *arg) {
  auto *self = static_cast<CSocketAssociator *>(arg);
  remove_wait(&self->timerWaitObject);  // fires once
  if (self->detached || !self->networkEvents) return 0;
  remove_wait(&self->eventWaitObject);  // never two wait objects for the one event
  self->eventWaitObject = ivo_response_add_win32_event(self->responseLoop, OnEvent, self, self->event, 0);
  if (self->eventWaitObject) WSAEventSelect(self->socket, self->event, self->networkEvents);
  return 0;
}

int CSocketAssociator::Unregister(int kind) {
  if (!(kinds & kind)) return 0;
  const KindInfo *info = find_kind(kind);
  if (!info) return -1;
  callbacks[info->slot] = nullptr;
  args[info->slot] = nullptr;
  conduo_debug_log(this, 5, "Socket Associator: Unregister %s.\n", info->name);
  kinds &= ~kind;
  if (info->partner && (kinds & info->partner)) return 0;  // the partner keeps the mask
  networkEvents &= ~info->mask;
  int result = 0;
  if (!networkEvents) {
    remove_wait(&timerWaitObject);  // nothing left to bind
    // The loop forgets a wait object whatever the removal answers, and so
    // do we: keeping it would bind the event twice later.
    if (eventWaitObject && ivo_response_remove_wait_object(eventWaitObject) < 0) result = -1;
    eventWaitObject = nullptr;
  }
  if (detached) return result;
  if (WSAEventSelect(socket, event, networkEvents) != 0) return -1;
  if (!networkEvents) {
    // Blocking again only now: while events are selected the socket cannot
    // be made blocking.
    unsigned long blocking = 0;
    ioctlsocket(socket, FIONBIO, &blocking);
  }
  return result;
}

void CSocketAssociator::Detach() {
  detached = 1;
  remove_wait(&timerWaitObject);
  remove_wait(&eventWaitObject);
}

bool CSocketAssociator::GetRegistration(int kind, Callback *callback, void **arg) const {
  const KindInfo *info = find_kind(kind);
  if (!info || !(kinds & kind)) return false;
  *callback = callbacks[info->slot];
  *arg = args[info->slot];
  return true;
}

void CSocketAssociator::SetNotification(conduo_client_notification_t callback, void *data) {
  notifyCallback = callback;
  notifyData = data;
}

void CSocketAssociator::ClearNotification() { SetNotification(nullptr, nullptr); }

void CSocketAssociator::Notify() {
  CDestructionGuard pin(this);
  if (notifyCallback) notifyCallback(notifyData, 1);
}

void CSocketAssociator::GetNetworkEvents(SOCKET s, SocketNetworkEvents *out) {
  *out = SocketNetworkEvents{};
  WSANETWORKEVENTS record;
  if (WSAEnumNetworkEvents(s, nullptr, &record) != 0) return;
  long events = record.lNetworkEvents;
  for (int bit : {FD_CONNECT_BIT, FD_WRITE_BIT, FD_READ_BIT, FD_CLOSE_BIT}) {
    if ((events & (1L << bit)) && record.iErrorCode[bit]) lastEventError = record.iErrorCode[bit];
  }
  if (events & FD_OOB) out->error = 1;
  if (events & FD_CONNECT) (record.iErrorCode[FD_CONNECT_BIT] ? out->error : out->connect) = 1;
  if (events & FD_WRITE) (record.iErrorCode[FD_WRITE_BIT] ? out->error : out->write) = 1;
  if (events & FD_READ) (record.iErrorCode[FD_READ_BIT] ? out->error : out->read) = 1;
  if (events & FD_CLOSE) {
    out->read = 1;  // the readers find the end of the stream
    ended = true;
    endError = record.iErrorCode[FD_CLOSE_BIT];
  }
}

int CSocketAssociator::OnEvent(void *arg) {
  auto *self = static_cast<CSocketAssociator *>(arg);
  CDestructionGuard pin(self);  // a callback may delete the holder, and so us
  self->Dispatch();
  return 0;
}

void CSocketAssociator::Dispatch() {
  conduo_debug_log(this, 5, "Socket Associator: Woke up on event.\n");
  SocketNetworkEvents events;
  GetNetworkEvents(socket, &events);
  if ((kinds & ERROR) && events.error) {
    conduo_debug_log(this, 5, "Socket Associator: Calling user on ERROR.\n");
    if (callbacks[5]) callbacks[5](args[5]);
    return;
  }
  // Kinds and the destroy request are read again before each step, so a
  // callback that unregisters a later kind or deletes the holder stops it.
  struct Step {
    int kind;
    bool due;
  };
  const bool readable = events.read || events.error;
  const Step steps[] = {{CONNECT, events.connect != 0},
                        {WRITE, events.write != 0},
                        {READ, readable},
                        {WRITE_RECV, events.write != 0},
                        {READ_SEND, readable}};
  for (const Step &step : steps) {
    if (IsDestroyRequested()) return;
    if (!step.due || !(kinds & step.kind)) continue;
    const KindInfo *info = find_kind(step.kind);
    conduo_debug_log(this, 5, "Socket Associator: Calling user on %s.\n", info->name);
    if (callbacks[info->slot]) callbacks[info->slot](args[info->slot]);
  }
}
