/*
 * Keeps one error number per thread and translates errno and getaddrinfo results into Winsock
 * numbers. Both getter and setter pairs work on that same number, so a value set through either
 * pair is seen by both. The two translators only return a number; storing it is left to the
 * caller. system_error_text goes the other way, from an errno value to text, and neither reads nor
 * changes the stored number.
 */
#include "last_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>

namespace {
thread_local int lastError = 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int error) { lastError = error; }
int GetLastError() { return lastError; }
void SetLastError(int error) { lastError = error; }

int winsock_error_from_errno(int error, bool connecting) {
  switch (error) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;  // EWOULDBLOCK is the same value on Linux
    // With `connecting` true this gives 10035, the number EAGAIN also gets; otherwise 10036.
    case EINPROGRESS: return connecting ? 10035 : 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE:
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return error;
  }
}

int winsock_error_from_resolver(int gaiError) {
  switch (gaiError) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return 11004;
    // The real cause is in errno here, so call this before anything else can change errno.
    case EAI_SYSTEM: return winsock_error_from_errno(errno);
    case EAI_MEMORY: return 10055;
    // Resolver codes not listed above count as a failure without recovery.
    default: return 11003;
  }
}

bool system_error_text(int error, char *buffer, unsigned size) {
  if (size == 0) return false;
  buffer[0] = '\0';
  // Error 0 is no error; glibc would invent "Unknown error N" for others.
  if (error == 0 || !strerrorname_np(error)) return false;
  // The GNU strerror_r may return a text of its own and leave `buffer` untouched. Only then is it
  // copied, cut to `size`; copying `buffer` onto itself would be undefined.
  const char *text = strerror_r(error, buffer, size);
  if (text != buffer) std::snprintf(buffer, size, "%s", text);
  return true;
}
