/*
 * Sorts what the two inner servers receive into one queue, in order for each receiver. A
 * registration makes an entry in the thread's client table under two keys, the receiver's
 * connection string and its uuid; it must come before that receiver's data, which finds the entry
 * by the uuid in its header. The next expected number goes straight to the queue, while a later
 * one waits in the entry's ring. Entries outlive the server, so they carry an owner pointer, which
 * the destructor clears and the gap timer's callback reads.
 */
#include "http_tunnel/http_primary_server.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http_tunnel/httpchan_headers.h"
#include "platform/memory.h"
#include "platform/sockets.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"

namespace {

constexpr int kHttpType = 12;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int kPrimaryClientState = 2;
constexpr int kHostNameSize = 1024;

constexpr int kNoClientTable = -59887;
constexpr int kBadHttpData = -59893;
constexpr int kReplyNotOpened = -59871;
constexpr int kNoticeNotPosted = -59870;
constexpr int kUnknownSender = -59874;
constexpr int kOutsideWindow = -59873;
constexpr int kGapStaysOpen = -59872;
constexpr int kTimerNotAdded = -59884;
constexpr int kTimerNotRemoved = -59932;
constexpr int kQueueNotCreated = -59988;

constexpr char kRegisteredNotice[] = "CLIENT_CONNECTION_STRING_ADDED_TO_HASH_TABLE";
static_assert(sizeof kRegisteredNotice == 45, "the notice travels with its NUL");

std::string host_name() {
  char name[kHostNameSize + 1] = {};
  if (sock_gethostname(name, kHostNameSize) != 0) return std::string();
  return name;
}

int or_default(int value, int fallback) { return value > 0 ? value : fallback; }

// The header's fields when both are present; otherwise NULL/false.
bool has_sender_and_sequence(const httpchan_msg_header_t *h) {
  return h && httpchan_field_present(h->num_fields, h->fields_mask, 0) && h->sender_id &&
         httpchan_field_present(h->num_fields, h->fields_mask, 1);
}

http_client_entry_t *find_entry(const char *key) {
  ThreadTable *table = client_table();
  if (!table) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : static_cast<http_client_entry_t *>(it->second);
}

}  // namespace

CHttpPrimaryServer::CHttpPrimaryServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum,
                                       void *notifyData, conduo_notify_callback_t notifyCallback, void *errorData,
                                       conduo_error_callback_t errorCallback)
    : CPfChanServer(kHttpType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
  try {
    queue = new CReceivedMsgQueue;
  } catch (const CPfChanException &) {
    ReportOwnError(kQueueNotCreated);
    throw;
  } catch (const std::bad_alloc &) {
    ReportOwnError(kQueueNotCreated);
    throw CPfChanException(kQueueNotCreated, "");
  }
  // Checked before the inner servers are opened, because registrations have nowhere to go without
  // the table. Release() is called by hand here and below, since a constructor that throws does
  // not get its own destructor run.
  if (!client_table()) {
    ReportOwnError(kNoClientTable, "no client table on this thread");
    Release();
    throw CPfChanException(kNoClientTable, "");
  }

  char nd[96];
  std::snprintf(nd, sizeof nd, "(-server_name=ND)(-server_port=%d)(-aborative_close=1)",
                or_default(analyzer.GetNDPort(), kDefaultNdPort));
  ndServer = conduo_create_server(0, nd, maxMsgSize, maxMsgsNum, this, http_primary_data_callback, errorData,
                                  errorCallback);
  char dummy[64];
  std::snprintf(dummy, sizeof dummy, "(-server_name=Dummy)(-server_port=%d)",
                or_default(analyzer.GetDummyPort(), kDefaultDummyPort));
  if (ndServer) {
    dummyServer = conduo_create_server(0, dummy, 0, 0, this, http_primary_registration_callback, errorData,
                                       errorCallback);
  }
  if (!ndServer || !dummyServer) {
    Release();
    throw CPfChanException(kBadHttpData, "");  // the inner server has reported why
  }
  BuildInfoString(analyzer);
}

CHttpPrimaryServer::~CHttpPrimaryServer() {
  Release();
  // Entries outlive this server; a gap timer left running would report to
  // it, and the messages held for its queue can no longer reach anyone.
  if (ThreadTable *table = client_table()) {
    // An entry is met twice here, once under each of its keys; the second time its owner is
    // already NULL and it is passed over. The owner test also spares entries that another server
    // on this thread has taken over.
    for (auto &item : *table) {
      auto *entry = static_cast<http_client_entry_t *>(item.second);
      if (entry->owner != this) continue;
      http_client_entry_stop_timer(entry);
      http_client_entry_clear_ring(entry);
      entry->owner = nullptr;
    }
  }
}

void CHttpPrimaryServer::Release() {
  if (dummyServer) conduo_delete_server(dummyServer);
  if (ndServer) conduo_delete_server(ndServer);
  dummyServer = ndServer = nullptr;
  delete queue;
  queue = nullptr;
}

// A configured section name stands in for the acceptor name and both inner ports. Without one, the
// ports follow the same rule as in the constructor, so the string names those the inner servers
// were opened on.
void CHttpPrimaryServer::BuildInfoString(const CConduoCommandAnalyzer &analyzer) {
  const std::string host = host_name();
  const char *section = analyzer.GetSectionName();
  if (section && *section) {
    infoString.AddHttpSectionName(section);
  } else {
    infoString.AddHttpAcceptorName(host.c_str());
    infoString.AddHttpNdPort(or_default(analyzer.GetNDPort(), kDefaultNdPort));
    infoString.AddHttpDummyPort(or_default(analyzer.GetDummyPort(), kDefaultDummyPort));
  }
  const char *webServer = analyzer.GetWebServerName();
  infoString.AddServerName(webServer && *webServer ? webServer : host.c_str());
  infoString.AddHttpPort(or_default(analyzer.GetHttpPort(), kDefaultHttpPort));
  infoString.AddHttpsPort(or_default(analyzer.GetHttpsPort(), kDefaultHttpsPort));
  // State 2 marks the string as one to be opened by a CHttpPrimaryClient.
  infoString.AddServerFd(kPrimaryClientState);
}

// ---- registrations ----

int CHttpPrimaryServer::http_primary_registration_callback(void *server) {
  auto *self = static_cast<CHttpPrimaryServer *>(server);
  // The owner may delete the server from its error callback; the guard puts that off until this
  // function is done, and the loop checks for it before taking another message.
  CDestructionGuard guard(self);
  self->OnRegistrationMessages();
  return 0;
}

void CHttpPrimaryServer::OnRegistrationMessages() {
  char *data = nullptr;
  for (int length; !IsDestroyRequested() && (length = conduo_receive_message_ex(dummyServer, &data)) >= 0;) {
    if (!HandleRegistration(data, length)) return;
  }
}

bool CHttpPrimaryServer::HandleRegistration(char *data, int length) {
  httpchan_msg_header_t *header = nullptr;
  httpchan_dummy_header_t *dummy = nullptr;
  int used = xdr_decode_p_httpchan_msg_header_t(data, length, &header);
  int dummyUsed = used > 0 ? xdr_decode_p_httpchan_dummy_header_t(data + used, length - used, &dummy) : -1;
  bool ok = dummyUsed > 0 && header && header->sender_id &&
            httpchan_field_present(header->num_fields, header->fields_mask, 0) && dummy->info_string &&
            httpchan_field_present(dummy->num_fields, dummy->fields_mask, 0);
  if (!ok) {
    ReportOwnError(kBadHttpData, "registration header");
  } else {
    const char *rest = data + used + dummyUsed;
    // The search for the NUL is bounded by the message: with 200 bytes and headers of 40 and 60,
    // at most 100 are read.
    std::string reply(rest, strnlen(rest, static_cast<std::size_t>(length - used - dummyUsed)));
    // The info string is reduced to the analyzer's connection string, the same form under which
    // CHttpSecondaryClient looks the entry up.
    CConduoCommandAnalyzer receiver(dummy->info_string);
    AddClient(receiver.GetConnectionString(), reply.c_str(), header->sender_id);
  }
  xdr_free_p_httpchan_msg_header_t(&header);
  xdr_free_p_httpchan_dummy_header_t(&dummy);
  return ok;
}

void CHttpPrimaryServer::AddClient(const char *key, const char *replyString, const char *id) {
  ThreadTable *table = client_table();
  if (!table) {
    ReportOwnError(kNoClientTable, key);
    return;
  }
  http_client_entry_t *entry = http_client_entry_create(replyString, id, this);
  if (!entry) {
    ReportOwnError(kBadHttpData, key);
    return;
  }
  // A receiver already entered under either key keeps its entry; the new
  // one goes, rather than being lost in no table.
  auto byKey = table->emplace(key, entry);
  if (!byKey.second || !table->emplace(id, entry).second) {
    // Only an insertion made here is undone; if the first key was taken, what it holds belongs to
    // an earlier registration. Without the erase the table would keep a pointer to the entry freed
    // next.
    if (byKey.second) table->erase(byKey.first);
    http_client_entry_free(entry);
    ReportOwnError(kNoClientTable, key);
    return;
  }

  // The notice goes out only after both keys are in the table, so a receiver that has it can
  // already be found by connection string and by uuid. If the notice fails, the entry stays.
  conduo_client_t *reply = conduo_open_client(replyString, nullptr, nullptr);
  if (!reply) {
    ReportOwnError(kReplyNotOpened, replyString);
    return;
  }
  if (conduo_post_message(reply, kRegisteredNotice, sizeof kRegisteredNotice) != 0) {
    ReportOwnError(kNoticeNotPosted, replyString);
  }
  conduo_close_client(reply);
}

// ---- data ----

int CHttpPrimaryServer::http_primary_data_callback(void *server) {
  auto *self = static_cast<CHttpPrimaryServer *>(server);
  CDestructionGuard guard(self);
  self->OnDataMessages();
  return 0;
}

void CHttpPrimaryServer::OnDataMessages() {
  char *data = nullptr;
  // The destruction test comes first, so no message is taken off ND once the owner has asked for
  // deletion from its notify callback.
  for (int length; !IsDestroyRequested() && (length = conduo_receive_message_ex(ndServer, &data)) >= 0;) {
    if (!HandleData(data, length)) return;
    notifyCallback(notifyData);
  }
}

bool CHttpPrimaryServer::HandleData(char *data, int length) {
  httpchan_msg_header_t *header = nullptr;
  int used = xdr_decode_p_httpchan_msg_header_t(data, length, &header);
  if (used <= 0 || !has_sender_and_sequence(header)) {
    xdr_free_p_httpchan_msg_header_t(&header);
    ReportOwnError(kBadHttpData, "data header");
    return false;
  }
  http_client_entry_t *entry = find_entry(header->sender_id);
  if (!entry) {
    ReportOwnError(kUnknownSender, header->sender_id);
    xdr_free_p_httpchan_msg_header_t(&header);
    return false;
  }
  entry->owner = this;  // an entry whose server has gone is taken over
  const char *payload = data + used;
  const int payloadLength = length - used;
  // Copied out before the header is freed; the payload pointer lies in the received data, not in
  // the decoded header, and stays usable.
  const uint64_t sequence = header->sequence;
  xdr_free_p_httpchan_msg_header_t(&header);

  // delivered is the last number passed to the queue, so with delivered at 4 only 5 is in order; 7
  // is stored, and a repeated 4 goes the same way and is refused there.
  if (sequence != entry->delivered + 1) {
    StoreOutOfOrderMessage(entry, sequence, payload, payloadLength);
    return true;
  }
  Deliver(entry, payload, payloadLength);
  entry->delivered = sequence;
  if (entry->pending == 0) return true;

  // position is the slot of the next expected number. With 4 delivered and 7 stored, position is 0
  // and 7 sits in slot 2. When 5 comes, position becomes 1, where 6 is missing, so the loop stops
  // and a fresh timer starts. When 6 comes, position becomes 2, 7 is queued, delivered reaches 7
  // and nothing is pending.
  entry->position = (entry->position + 1) % http_client_entry_t::kRingSlots;
  StopGapTimer(entry);
  // Emptied slots are set to NULL, which both ends this loop at the next missing number and lets
  // the slot be used again when the ring wraps.
  while (http_stored_message_t *stored = entry->ring[entry->position]) {
    Deliver(entry, stored->data, stored->length);
    qaw_free(stored->data);
    qaw_free(stored);
    entry->ring[entry->position] = nullptr;
    entry->position = (entry->position + 1) % http_client_entry_t::kRingSlots;
    ++entry->delivered;
    --entry->pending;
  }
  if (entry->pending == 0) {
    entry->position = 0;
  } else {
    StartGapTimer(entry);
  }
  return true;
}

void CHttpPrimaryServer::Deliver(http_client_entry_t *entry, const char *payload, int length) {
  if (!queue->AddMessage(payload, length)) ReportOwnError(kBadHttpData, entry->remoteId);
}

void CHttpPrimaryServer::StoreOutOfOrderMessage(http_client_entry_t *entry, uint64_t sequence, const char *payload,
                                                int length) {
  // k is the distance from the next expected number: after 10, number 13 gives 2. Number 10 again
  // gives 2^64 - 1, so one unsigned comparison turns away old numbers as well as those far ahead.
  const uint64_t k = sequence - entry->delivered - 1;  // wraps for old numbers
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%s: %" PRIu64 " after %" PRIu64, entry->remoteId, sequence,
                entry->delivered);
  if (k > static_cast<uint64_t>(http_client_entry_t::kRingSlots)) {
    ReportOwnError(kOutsideWindow, numbers);
    return;
  }
  if (!entry->ring) {
    entry->ring = static_cast<http_stored_message_t **>(
        qaw_malloc(sizeof(http_stored_message_t *) * http_client_entry_t::kRingSlots));
    if (!entry->ring) {
      ReportOwnError(kBadHttpData, numbers);
      return;
    }
    std::memset(entry->ring, 0, sizeof(http_stored_message_t *) * http_client_entry_t::kRingSlots);
  }
  if (entry->pending == 0) entry->position = 0;
  // The ring is used circularly: with position 1022 and k of 4, the slot is 1026 % 1024 = 2.
  const int slot = static_cast<int>((entry->position + k) % http_client_entry_t::kRingSlots);
  if (entry->ring[slot]) {
    // The number was seen already: the first copy stays, this one goes.
    ReportOwnError(kOutsideWindow, numbers);
    return;
  }
  auto *stored = static_cast<http_stored_message_t *>(qaw_malloc(sizeof(http_stored_message_t)));
  char *copy = static_cast<char *>(qaw_malloc(static_cast<std::size_t>(length)));
  if (!stored || !copy) {
    qaw_free(stored);
    qaw_free(copy);
    ReportOwnError(kBadHttpData, numbers);
    return;
  }
  if (length > 0) std::memcpy(copy, payload, static_cast<std::size_t>(length));
  *stored = {copy, length};
  entry->ring[slot] = stored;
  ++entry->pending;
  // A running timer is left alone, so later arrivals do not stretch the wait for the missing
  // number.
  if (!entry->gapTimer) StartGapTimer(entry);
}

// ---- gap timer ----

void CHttpPrimaryServer::StartGapTimer(http_client_entry_t *entry) {
  // The timer carries the entry rather than the server, so when the entry changes owner, the
  // report goes to the server that has it at that time.
  entry->gapTimer = ivo_response_add_timer(responseLoop, http_primary_reorder_timeout, entry, kGapTimeoutMs, 0);
  if (!entry->gapTimer) ReportOwnError(kTimerNotAdded, entry->remoteId);
}

void CHttpPrimaryServer::StopGapTimer(http_client_entry_t *entry) {
  if (!http_client_entry_stop_timer(entry)) ReportOwnError(kTimerNotRemoved, entry->remoteId);
}

int CHttpPrimaryServer::http_primary_reorder_timeout(void *arg) {
  auto *entry = static_cast<http_client_entry_t *>(arg);
  CHttpPrimaryServer *owner = entry->owner;  // never a destroyed one: it stops the timer first
  CDestructionGuard guard(owner);
  // The result is held until the owner is known, since without one there is nobody to report to.
  // The timer is not started again here.
  bool removed = http_client_entry_stop_timer(entry);
  if (!owner) return 0;
  if (!removed) owner->ReportOwnError(kTimerNotRemoved, entry->remoteId);
  // Nothing is skipped: the stored messages wait for the missing number.
  owner->ReportOwnError(kGapStaysOpen, entry->remoteId);
  return 0;
}
