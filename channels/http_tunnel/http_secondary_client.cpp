/*
 * Stands in for a connection to a far receiver: the constructor looks up the receiver's table
 * entry by connection string and opens an inner client on the reply string kept there, and both
 * send methods then pass straight through to it. The entry is made by CHttpPrimaryServer on the
 * same thread, so the registration must have arrived first. Destruction sends a last notice,
 * closes the inner client and takes the entry out of the table.
 */
#include "http_tunnel/http_secondary_client.h"

#include "api/channel_handles.h"
#include "http_tunnel/http_client_entry.h"
#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kHttpType = 12;
constexpr int kNoClientTable = -59887;
constexpr int kNoEntry = -59886;
constexpr int kInnerNotOpened = -59885;
constexpr int kTimerNotRemoved = -59932;

constexpr char kGoingDownNotice[] = "HTTP_SECONDARY_CLIENT_IS_GOING_DOWN";
static_assert(sizeof kGoingDownNotice == 36, "the notice travels with its NUL");

}  // namespace

CHttpSecondaryClient::CHttpSecondaryClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                           conduo_error_callback_t errorCallback, void *connectData,
                                           conduo_connect_callback_t connectCallback, int flags)
    : CPfChanClient(kHttpType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {
  ThreadTable *table = client_table();
  if (!table) Fail(kNoClientTable, "no client table on this thread");
  ownKey = os_strdup(analyzer.GetConnectionString());
  // A failed copy of the key is treated like an unknown key, so both end in kNoEntry.
  auto it = ownKey ? table->find(ownKey) : table->end();
  if (it == table->end()) Fail(kNoEntry, analyzer.GetConnectionString());
  const char *replyString = static_cast<http_client_entry_t *>(it->second)->replyString;
  innerClient = conduo_open_async_client(replyString, errorData, errorCallback, connectData, connectCallback, flags);
  if (!innerClient) Fail(kInnerNotOpened, replyString);
}

void CHttpSecondaryClient::Fail(int code, const char *insert) {
  ReportOwnError(code, insert);
  // A throwing constructor does not get its destructor run, so the key is freed here; the table
  // entry is left for another try.
  os_strdup_free(ownKey);
  ownKey = nullptr;
  throw CPfChanException(code, "");
}

CHttpSecondaryClient::~CHttpSecondaryClient() {
  if (innerClient) {
    // The far receiver learns that this end is gone; the result changes nothing.
    try {
      Forward([](CPfChanClient *inner) { return inner->SendData(kGoingDownNotice, sizeof kGoingDownNotice); });
    } catch (...) {
    }
    conduo_close_client(innerClient);
  }
  RemoveEntry();
  os_strdup_free(ownKey);
}

void CHttpSecondaryClient::RemoveEntry() {
  ThreadTable *table = client_table();
  if (!table || !ownKey) return;
  auto it = table->find(ownKey);
  if (it == table->end()) return;
  auto *entry = static_cast<http_client_entry_t *>(it->second);
  // The entry is listed under two keys, and both must go before it is freed. Its gap timer has to
  // be stopped first as well, because the timer's callback gets the entry as its argument.
  table->erase(it);
  auto byId = table->find(entry->remoteId);
  if (byId != table->end() && byId->second == entry) table->erase(byId);
  if (!http_client_entry_stop_timer(entry)) ReportOwnError(kTimerNotRemoved, entry->remoteId);
  http_client_entry_free(entry);
}

int CHttpSecondaryClient::PostMessage(int flags, int count, const int *lengths, const void *const *buffers) {
  return Forward([&](CPfChanClient *inner) { return inner->PostMessage(flags, count, lengths, buffers); });
}

int CHttpSecondaryClient::SendData(const void *data, int length) {
  return Forward([&](CPfChanClient *inner) { return inner->SendData(data, length); });
}
