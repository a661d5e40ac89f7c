// CConduoMsgManager: the common base of both channel ends. It holds the
// channel type and the owner's error callback, and its ReportError is the
// one road by which failures reach the owner.
#pragma once

#include <cstddef>

#include <conduo/conduo.h>

#include "runtime/destruction_safe_object.h"
#include "runtime/qnew.h"

// The refined code of a generic socket code (-59986 socket, -59983 connect,
// -59977 send, -59967 recv, -59961 bind, -59957 select, -59949 setsockopt)
// for the Winsock errors that have one; every other pair gives `code` back.
int map_socket_error(int code, int winsockError);

// The standard name of a Winsock error ("WSAECONNREFUSED"), or NULL.
const char *winsock_error_name(int winsockError);

class CConduoMsgManager : public QNew, public CDestructionSafeObject {
 public:
  enum class EndKind { Server, Client };

  // Reports a failure met right now: the code is refined by the thread's last
  // system error, which is read first, so call it directly after the failing
  // system call. `inserts` are the C strings of the code's catalog text.
  template <typename... Inserts>
  void ReportError(int code, Inserts... inserts) const {
    const char *list[] = {as_insert(inserts)..., nullptr};
    Report(code, GetLastSystemError(), list, static_cast<int>(sizeof...(inserts)));
  }

  // Reports a failure that no system call caused (a missing callback, a
  // closed peer, a full table): no stale system error from an earlier call
  // refines the code or is appended to the text.
  template <typename... Inserts>
  void ReportOwnError(int code, Inserts... inserts) const {
    const char *list[] = {as_insert(inserts)..., nullptr};
    Report(code, 0, list, static_cast<int>(sizeof...(inserts)));
  }

  // The thread's last error of the kind this end's system calls leave:
  // errno values for shared memory and the link list (types 2 and 6),
  // Winsock numbers for everything else.
  int GetLastSystemError() const;
  // The text of a system error: the errno text for types 2 and 6, the
  // Winsock name for the others; empty when there is none. `buffer` holds
  // the errno text.
  const char *GetSystemErrorText(int error, char *buffer, std::size_t size) const;

  int ChannelType() const { return channelType; }
  EndKind Kind() const { return kind_; }
  int MaxMsgSize() const { return maxMsgSize; }
  int MaxMsgsNum() const { return maxMsgsNum; }

 protected:
  CConduoMsgManager(EndKind kind, int channelType, void *errorData, conduo_error_callback_t errorCallback);

  int channelType;
  void *errorData;
  conduo_error_callback_t errorCallback;  // NULL: failures are not reported
  // The limits, common to both ends: a server's are those it was created
  // with (a transport may replace a 0), a client's those of its string.
  int maxMsgSize = 0;
  int maxMsgsNum = 0;

 private:
  static const char *as_insert(const char *insert) { return insert; }
  void Report(int code, int systemError, const char *const *inserts, int count) const;

  EndKind kind_;
};
