/*
 * Turns a failure code and the system error behind it into one text and passes both code and text
 * to the owner's callback, then to the debug log. Report first tries to swap the generic code for
 * a more specific one, and adds the system's own wording to the catalog text only when no such
 * code was found. The channel type decides whether error numbers are errno or Winsock values, both
 * when they are read and when they are named.
 */
#include "runtime/conduo_msg_manager.h"

#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/msg_catalog.h"
#include "runtime/debug_log.h"

namespace {

// A row applies only when code and error both match, because one error refines differently per
// call: 10060 turns -59983 into -59978 but -59977 into -59968.
struct Refinement {
  int code;
  int winsockError;
  int refined;
};

// Only these generic codes are refined, and only by these errors.
constexpr Refinement kRefinements[] = {
    {-59986, 10024, -59985}, {-59986, 10055, -59984},  // socket
    {-59983, 10049, -59982}, {-59983, 10061, -59981}, {-59983, 10056, -59980},
    {-59983, 10051, -59979}, {-59983, 10060, -59978},  // connect
    {-59977, 10052, -59976}, {-59977, 10055, -59975}, {-59977, 10057, -59974},
    {-59977, 10058, -59973}, {-59977, 10035, -59972}, {-59977, 10040, -59971},
    {-59977, 10065, -59970}, {-59977, 10022, -59969}, {-59977, 10060, -59968},  // send
    {-59967, 10052, -59966}, {-59967, 10058, -59965}, {-59967, 10035, -59964},
    {-59967, 10040, -59963}, {-59967, 10060, -59962},  // recv
    {-59961, 10048, -59960}, {-59961, 10049, -59959}, {-59961, 10022, -59958},  // bind
    {-59957, 10093, -59956}, {-59957, 10014, -59955}, {-59957, 10050, -59954},
    {-59957, 10022, -59953}, {-59957, 10004, -59952}, {-59957, 10036, -59951},
    {-59957, 10038, -59950},  // select
    {-59949, 10050, -59948}, {-59949, 10052, -59947}, {-59949, 10057, -59946},  // setsockopt
};

struct WinsockName {
  int error;
  const char *name;
};

// The rows are not in full numeric order (10101 stands before 10091), so the lookup scans them
// instead of bisecting.
constexpr WinsockName kWinsockNames[] = {
    {10000, "WSABASEERR"},         {10004, "WSAEINTR"},           {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},          {10014, "WSAEFAULT"},          {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},          {10035, "WSAEWOULDBLOCK"},     {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},        {10038, "WSAENOTSOCK"},        {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},        {10041, "WSAEPROTOTYPE"},      {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"}, {10044, "WSAESOCKTNOSUPPORT"}, {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},    {10047, "WSAEAFNOSUPPORT"},    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},   {10050, "WSAENETDOWN"},        {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},       {10053, "WSAECONNABORTED"},    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},         {10056, "WSAEISCONN"},         {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},       {10059, "WSAETOOMANYREFS"},    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},    {10062, "WSAELOOP"},           {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},       {10065, "WSAEHOSTUNREACH"},    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},        {10068, "WSAEUSERS"},          {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},          {10071, "WSAEREMOTE"},         {10101, "WSAEDISCON"},
    {10091, "WSASYSNOTREADY"},     {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"},
    {11001, "WSAHOST_NOT_FOUND"},  {11002, "WSATRY_AGAIN"},       {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};
// Pins the row count: adding or dropping a row means changing this number too.
static_assert(sizeof kWinsockNames / sizeof kWinsockNames[0] == 52);

bool uses_errno(int channelType) { return channelType == 2 || channelType == 6; }

}  // namespace

int map_socket_error(int code, int winsockError) {
  for (const Refinement &r : kRefinements) {
    if (r.code == code && r.winsockError == winsockError) return r.refined;
  }
  return code;
}

const char *winsock_error_name(int winsockError) {
  for (const WinsockName &row : kWinsockNames) {
    if (row.error == winsockError) return row.name;
  }
  return nullptr;
}

CConduoMsgManager::CConduoMsgManager(EndKind kind, int channelType, void *errorData,
                                     conduo_error_callback_t errorCallback)
    : channelType(channelType), errorData(errorData), errorCallback(errorCallback), kind_(kind) {}

int CConduoMsgManager::GetLastSystemError() const {
  return uses_errno(channelType) ? GetLastError() : WSAGetLastError();
}

// Callers must use the returned pointer, not `buffer`: for Winsock channels the result is a static
// name or "", and the buffer stays unwritten.
const char *CConduoMsgManager::GetSystemErrorText(int error, char *buffer, std::size_t size) const {
  if (uses_errno(channelType)) {
    system_error_text(error, buffer, static_cast<unsigned>(size));
    return buffer;
  }
  const char *name = winsock_error_name(error);
  return name ? name : "";
}

void CConduoMsgManager::Report(int code, int systemError, const char *const *inserts, int count) const {
  if (!errorCallback) return;  // nothing is computed or logged
  // With a systemError of 0, as ReportOwnError passes, no row matches and the code comes back
  // unchanged.
  int refined = map_socket_error(code, systemError);
  char *text = nullptr;
  FormatGenericMessageArray(refined, inserts, count, &text);

  char *combined = nullptr;
  // A refined code names the cause by itself: -59983 with 10061 becomes -59981 and keeps the
  // catalog text alone. With 10065 no row matches, so the code stays -59983 and the text gains
  // "(sys error message - WSAEHOSTUNREACH)".
  if (refined == code && systemError != 0) {
    char buffer[256];
    const char *systemText = GetSystemErrorText(systemError, buffer, sizeof buffer);
    // The fixed characters of the format below and the terminator take 24 bytes, which 32 covers;
    // a longer format needs a larger number.
    std::size_t size = std::strlen(text) + std::strlen(systemText) + 32;
    combined = static_cast<char *>(qaw_malloc(size));
    if (combined) std::snprintf(combined, size, "%s (sys error message - %s)", text, systemText);
  }
  // When the allocation failed, the owner still gets the catalog text.
  const char *reported = combined ? combined : text;

  // The owner may delete this end from inside its callback: nothing of the
  // object is touched after the call.
  errorCallback(errorData, refined, reported);
  // `this` may be dangling by now. It is passed only as a pointer value that the log function
  // ignores, and the text lives in locals.
  conduo_debug_log(this, 1, "%s", reported);
  conduo_debug_log(this, 1, "\n");

  // Both strings end here, so a callback that wants to keep the text must copy it.
  FreeGenericMessage(text);
  qaw_free(combined);
}
