// The web-server side's records as its Dummy and ND ports receive them: a
// script of registrations and data records, raw or built, fed one message
// at a time to a real CHttpPrimaryServer. No crash, no leak, no read outside
// a record; a registration is accepted whole (both keys, its reply string,
// the notice on that string) or refused whole (nothing changed); and the
// owner receives each receiver's payloads exactly as a model of the sequence
// window and the reorder ring says: in sequence order, each once, and
// nothing outside the window or seen before.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "api/channel_handles.h"
#include "http_tunnel/http_client_entry.h"
#include "http_tunnel/http_primary_server.h"
#include "http_tunnel/httpchan_headers.h"
#include "runtime/conduo_context.h"
#include "xdr_wire.h"

struct HttpPrimaryServerRecords {
  static bool Registration(CHttpPrimaryServer *server, char *data, int length) {
    return server->HandleRegistration(data, length);
  }
  static bool Data(CHttpPrimaryServer *server, char *data, int length) { return server->HandleData(data, length); }
};

namespace {

using test_support::XdrWire;

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr int kBadHttpData = -59893;
constexpr int kTableRefused = -59887;
constexpr int kReplyNotOpened = -59871;
constexpr int kUnknownSender = -59874;
constexpr int kOutsideWindow = -59873;
constexpr uint64_t kWindow = 1024;
constexpr char kNotice[] = "CLIENT_CONNECTION_STRING_ADDED_TO_HASH_TABLE";

std::vector<int> g_errors;

void record_error(void *, int code, const char *) { g_errors.push_back(code); }
int ignore_notify(void *) { return 0; }

// A port that nothing listens on now (bound to any address, then closed).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  check(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
  check(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0);
  close(fd);
  return ntohs(address.sin_port);
}

// One process-wide server on this thread, and the target of the reply
// strings: a link-list server, which a client reaches without sockets.
struct World {
  World() {
    check(conduo_pp_init() == 0);
    loop = ivo_response_loop_create();
    check(loop && conduo_pt_init(loop) == 0);
    for (int attempt = 0; attempt < 20 && !primary; ++attempt) {
      std::string ports =
          "(-http_nd_port=" + std::to_string(free_port()) + ")(-http_dummy_port=" + std::to_string(free_port()) + ")";
      primary = conduo_create_server(12, ports.c_str(), 0, 0, nullptr, ignore_notify, nullptr, record_error);
    }
    check(primary != nullptr);
    server = static_cast<CHttpPrimaryServer *>(server_of(primary));
    replyServer = conduo_create_server(6, "", 0, 0, nullptr, ignore_notify, nullptr, nullptr);
    check(replyServer != nullptr);
    replyString = conduo_get_server_info_string(replyServer);
  }
  ivo_response_loop_t *loop = nullptr;
  conduo_server_t *primary = nullptr;
  CHttpPrimaryServer *server = nullptr;
  conduo_server_t *replyServer = nullptr;
  std::string replyString;
};

World &world() {
  static World *w = new World;  // lives to the end of the process
  return *w;
}

// Every message waiting. A link-list server takes a queue's messages as a
// batch when it first finds them and hands them out from the next call on,
// so one empty answer does not yet mean that nothing waits.
std::vector<std::string> drain(conduo_server_t *server) {
  std::vector<std::string> messages;
  char *data = nullptr;
  for (int empty = 0; empty < 2;) {
    int n = conduo_receive_message_ex(server, &data);
    if (n < 0) {
      ++empty;
      continue;
    }
    empty = 0;
    messages.emplace_back(data, static_cast<std::size_t>(n));
  }
  return messages;
}

// A receiver as the model knows it.
struct Receiver {
  std::string id, reply;
  uint64_t delivered = 0;
  std::map<uint64_t, std::string> stored;
  http_client_entry_t *entry = nullptr;
};

struct Model {
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::map<std::string, Receiver *> table;  // both keys of each receiver
};

// A record exactly as long as it is, on the heap: a read past it is caught.
struct Record {
  explicit Record(const std::string &bytes) : size(static_cast<int>(bytes.size())), data(new char[bytes.size() + 1]) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  int size;
  std::unique_ptr<char[]> data;
};

// The headers of a record as the exported decoders read them.
struct Decoded {
  explicit Decoded(const std::string &bytes) : record(bytes) {
    used = xdr_decode_p_httpchan_msg_header_t(record.data.get(), record.size, &header);
    if (used > 0) dummyUsed = xdr_decode_p_httpchan_dummy_header_t(record.data.get() + used, record.size - used, &dummy);
  }
  ~Decoded() {
    xdr_free_p_httpchan_msg_header_t(&header);
    xdr_free_p_httpchan_dummy_header_t(&dummy);
  }
  bool HasSender() const {
    return used > 0 && header && httpchan_field_present(header->num_fields, header->fields_mask, 0) && header->sender_id;
  }
  bool HasSequence() const { return used > 0 && header && httpchan_field_present(header->num_fields, header->fields_mask, 1); }
  bool HasInfo() const {
    return dummyUsed > 0 && dummy && httpchan_field_present(dummy->num_fields, dummy->fields_mask, 0) && dummy->info_string;
  }
  Record record;
  httpchan_msg_header_t *header = nullptr;
  httpchan_dummy_header_t *dummy = nullptr;
  int used = -1, dummyUsed = -1;
};

// The real table holds what the model holds, and each entry what the model
// knows of its receiver.
void check_table(const Model &model) {
  ThreadTable *table = client_table();
  check(table->size() == model.table.size());
  for (const auto &[key, receiver] : model.table) {
    auto it = table->find(key);
    check(it != table->end() && it->second == receiver->entry);
  }
  for (const auto &receiver : model.receivers) {
    const http_client_entry_t *e = receiver->entry;
    check(receiver->id == e->remoteId && receiver->reply == e->replyString);
    check(e->delivered == receiver->delivered && e->pending == static_cast<int>(receiver->stored.size()));
    check((e->gapTimer != nullptr) == (e->pending > 0));
    int filled = 0;
    if (e->ring)
      for (int i = 0; i < http_client_entry_t::kRingSlots; ++i) filled += e->ring[i] != nullptr;
    check(filled == e->pending && e->position >= 0 && e->position < http_client_entry_t::kRingSlots);
  }
}

void check_errors(const std::vector<int> &expected) {
  check(g_errors == expected);
  g_errors.clear();
}

// The reply string a registration carries after its headers, by variant.
std::string reply_part(int variant, const std::string &replyString, std::string *expected) {
  switch (variant) {
    case 0:
      *expected = replyString;
      return replyString + std::string(1, '\0');
    case 1:  // the record ends without the NUL
      *expected = replyString;
      return replyString;
    case 2:  // bytes after the NUL are not the string's
      *expected = replyString;
      return replyString + std::string("\0(-server_type=77)", 18);
    default:  // a string that opens no client
      *expected = "(-server_type=77)";
      return *expected + std::string(1, '\0');
  }
}

void registration(Model &model, const std::string &headers, int variant) {
  World &w = world();
  std::string reply;
  std::string bytes = headers;
  {
    Decoded prefix(headers);
    // Only the headers come from the script: the reply string opens a client.
    if (prefix.dummyUsed > 0) bytes = headers.substr(0, prefix.used + prefix.dummyUsed) + reply_part(variant, w.replyString, &reply);
  }
  Decoded d(bytes);
  const bool taken = HttpPrimaryServerRecords::Registration(w.server, d.record.data.get(), d.record.size);
  if (!d.HasSender() || !d.HasInfo()) {
    check(!taken);
    check_errors({kBadHttpData});
    check(drain(w.replyServer).empty());
    return;
  }
  check(taken);
  const std::string id = d.header->sender_id;
  const std::string key = CConduoCommandAnalyzer(d.dummy->info_string).GetConnectionString();
  if (model.table.count(key) || model.table.count(id) || key == id) {
    check_errors({kTableRefused});
    check(drain(w.replyServer).empty());
    return;
  }
  auto receiver = std::make_unique<Receiver>();
  receiver->id = id;
  receiver->reply = reply;
  auto it = client_table()->find(id);
  check(it != client_table()->end());
  receiver->entry = static_cast<http_client_entry_t *>(it->second);
  model.table[key] = model.table[id] = receiver.get();
  model.receivers.push_back(std::move(receiver));
  const std::vector<std::string> notices = drain(w.replyServer);
  if (variant <= 2) {
    check_errors({});
    check(notices.size() == 1 && notices[0] == std::string(kNotice, sizeof kNotice));
  } else {
    check_errors({kReplyNotOpened});
    check(notices.empty());
  }
}

void data_record(Model &model, const std::string &bytes) {
  World &w = world();
  Decoded d(bytes);
  const bool taken = HttpPrimaryServerRecords::Data(w.server, d.record.data.get(), d.record.size);
  std::vector<std::string> delivered = drain(w.primary);
  if (!d.HasSender() || !d.HasSequence()) {
    check(!taken && delivered.empty());
    check_errors({kBadHttpData});
    return;
  }
  auto found = model.table.find(d.header->sender_id);
  if (found == model.table.end()) {
    check(!taken && delivered.empty());
    check_errors({kUnknownSender});
    return;
  }
  check(taken);
  Receiver &r = *found->second;
  const uint64_t s = d.header->sequence;
  const std::string payload = bytes.substr(static_cast<std::size_t>(d.used));
  std::vector<std::string> expected;
  std::vector<int> errors;
  if (s == r.delivered + 1) {
    expected.push_back(payload);
    r.delivered = s;
    for (auto next = r.stored.find(r.delivered + 1); next != r.stored.end(); next = r.stored.find(r.delivered + 1)) {
      expected.push_back(next->second);
      r.stored.erase(next);
      ++r.delivered;
    }
  } else if (s - r.delivered - 1 > kWindow || r.stored.count(s)) {
    errors.push_back(kOutsideWindow);
  } else {
    r.stored[s] = payload;
  }
  check(delivered == expected);
  check_errors(errors);
}

// A registration built field by field: the bits say which fields are there.
std::string built_registration(FuzzedDataProvider &in) {
  const uint8_t bits = in.ConsumeIntegral<uint8_t>();
  const std::string id = in.ConsumeRandomLengthString(40);
  const std::string info = in.ConsumeRandomLengthString(200);
  XdrWire header = XdrWire::opt(bits & 0x10 ? 1 : 2, bits & 3);
  if (bits & 1) header.str(id);
  if (bits & 2) header.u64(in.ConsumeIntegral<uint8_t>());
  XdrWire dummy = XdrWire::opt(bits & 0x20 ? 0 : 1, (bits >> 2) & 1);
  if (bits & 4) dummy.str(info);
  return header.bytes + dummy.bytes;
}

std::string sender_of(FuzzedDataProvider &in, const Model &model) {
  const std::size_t pick = in.ConsumeIntegral<uint8_t>();
  if (pick < model.receivers.size()) return model.receivers[pick]->id;
  return in.ConsumeRandomLengthString(40);
}

uint64_t delivered_of(const Model &model, const std::string &id) {
  auto it = model.table.find(id);
  return it == model.table.end() ? 0 : it->second->delivered;
}

std::string data_bytes(const std::string &id, uint64_t sequence, const std::string &payload) {
  return XdrWire::msgHeader(id, sequence) + payload;
}

void reset(Model &model) {
  World &w = world();
  http_client_table_release(client_table());
  drain(w.primary);
  drain(w.replyServer);
  g_errors.clear();
  model = Model{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  static Model model;
  reset(model);
  FuzzedDataProvider in(bytes, size);
  for (int ops = 0; ops < 64 && in.remaining_bytes() > 0; ++ops) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {  // a registration whose headers are any bytes
        int variant = in.ConsumeIntegralInRange<int>(0, 3);
        registration(model, in.ConsumeRandomLengthString(600), variant);
        break;
      }
      case 1: {
        int variant = in.ConsumeIntegralInRange<int>(0, 3);
        registration(model, built_registration(in), variant);
        break;
      }
      case 2:  // a data record of any bytes
        data_record(model, in.ConsumeRandomLengthString(600));
        break;
      case 3: {  // one record near the receiver's window, or anywhere
        std::string id = sender_of(in, model);
        uint64_t sequence = in.ConsumeBool() ? delivered_of(model, id) + 1 + static_cast<int16_t>(in.ConsumeIntegral<uint16_t>())
                                             : in.ConsumeIntegral<uint64_t>();
        data_record(model, data_bytes(id, sequence, in.ConsumeRandomLengthString(100)));
        break;
      }
      case 4: {  // a run of numbers, rotated and perhaps reversed: the ring fills, wraps and drains
        std::string id = sender_of(in, model);
        const uint64_t first = delivered_of(model, id) + 1 + in.ConsumeIntegralInRange<int>(0, 3);
        const int n = in.ConsumeIntegralInRange<int>(1, 1100);
        const int rotation = in.ConsumeIntegralInRange<int>(0, n - 1);
        const bool reversed = in.ConsumeBool();
        for (int i = 0; i < n; ++i) {
          int k = (i + rotation) % n;
          uint64_t sequence = first + static_cast<uint64_t>(reversed ? n - 1 - k : k);
          data_record(model, data_bytes(id, sequence, std::to_string(sequence)));
        }
        break;
      }
      default: {  // a data record whose header is well formed and whose tail is any bytes
        std::string id = sender_of(in, model);
        uint64_t sequence = delivered_of(model, id) + 1;
        data_record(model, data_bytes(id, sequence, in.ConsumeRandomLengthString(600)));
        break;
      }
    }
    check_table(model);
  }
  return 0;
}
