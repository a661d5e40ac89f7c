/*
 * Builds the gather list of one tunnel request. AddMessage appends records in wire order; Finish
 * turns the whole list round and puts the bunch header behind it, and AddString puts the HTTP
 * header behind that. A writer going from the last part to the first thus sends HTTP header, bunch
 * header, records. The calls must come in this order: Finish makes the slot that AddString fills,
 * and ReplaceLast takes the last part to be the HTTP header.
 */
#include "http_tunnel/http_bunch.h"

#include <climits>
#include <cstring>
#include <utility>

#include <rpc/xdr.h>

#include "http_tunnel/httpchan_headers.h"
#include "platform/memory.h"

namespace {

constexpr int kMsgHeaderRoom = 128;
constexpr int kBunchHeaderRoom = 256;
constexpr int kRecordLengthSize = 4;

void *copy_of(const void *bytes, int size) {
  void *copy = qaw_malloc(static_cast<std::size_t>(size));
  if (copy != nullptr && size > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(size));
  return copy;
}

// Both arrays get room for `entries`; on failure what was grown stays grown,
// which the next growth or Free handles like any other size.
bool grow(int *&lengths, void **&buffers, int entries) {
  auto *l = static_cast<int *>(qaw_realloc(lengths, sizeof(int) * static_cast<std::size_t>(entries)));
  if (l == nullptr) return false;
  lengths = l;
  auto *b = static_cast<void **>(qaw_realloc(buffers, sizeof(void *) * static_cast<std::size_t>(entries)));
  if (b == nullptr) return false;
  buffers = b;
  return true;
}

}  // namespace

int CHttpBunch::AddMessage(int n, int *partLengths, void **partBuffers, char *senderId,
                           uint64_t sequence) {
  if (n < 0 || (n > 0 && (partLengths == nullptr || partBuffers == nullptr))) return -1;
  // Keeps count + n + 2 within an int; the two extra entries are the length field and the message
  // header.
  if (n > INT_MAX - 2 - count) return -1;

  long long record = 0;  // L: the record's bytes after its length field
  for (int i = 0; i < n; ++i) {
    if (partLengths[i] < 0 || (partLengths[i] > 0 && partBuffers[i] == nullptr)) return -1;
    record += partLengths[i];
  }

  httpchan_msg_header_t header;
  httpchan_msg_header_init(&header);
  httpchan_msg_header_set_sequence(&header, sequence);
  httpchan_msg_header_set_sender_id(&header, senderId);
  httpchan_msg_header_t *headerPtr = &header;
  char encoded[kMsgHeaderRoom];
  int a = xdr_encode_p_httpchan_msg_header_t(&headerPtr, encoded, sizeof encoded);
  if (a <= 0) return -1;
  record += a;
  // record is 64 bits wide, so neither the summing above nor these differences can wrap; past this
  // line L and the new total fit an int.
  if (record > INT_MAX - kRecordLengthSize || total > INT_MAX - kRecordLengthSize - record) return -1;

  if (!grow(lengths, buffers, count + n + 2)) return -1;

  // Every new part first, so that a failed allocation leaves the bunch as it was.
  void **parts = buffers + count;
  int *sizes = lengths + count;
  int made = 0;
  char lengthField[kRecordLengthSize];
  XDR xdrs;
  xdrmem_create(&xdrs, lengthField, sizeof lengthField, XDR_ENCODE);
  int recordLength = static_cast<int>(record);
  xdr_int(&xdrs, &recordLength);  // 4 bytes always fit
  xdr_destroy(&xdrs);
  auto add = [&](const void *bytes, int size) {
    void *copy = copy_of(bytes, size);
    if (copy == nullptr) return false;
    parts[made] = copy;
    sizes[made] = size;
    ++made;
    return true;
  };
  // Parts of 10 and 5 bytes with a 40-byte message header give L = 55, four entries and 59 more
  // bytes in total. The last part goes in first because this is already the wire order: Finish
  // reverses the list and the writer reads it backwards.
  bool ok = add(lengthField, kRecordLengthSize) && add(encoded, a);
  for (int i = n - 1; ok && i >= 0; --i) ok = add(partBuffers[i], partLengths[i]);
  if (!ok) {
    for (int i = 0; i < made; ++i) qaw_free(parts[i]);
    return -1;
  }
  // Until here the new entries lie beyond count, where Free does not look; that is why the failure
  // path above releases them itself.
  count += n + 2;
  total += kRecordLengthSize + recordLength;
  return 0;
}

int CHttpBunch::Finish(char *sectionName, char *acceptorName, int port) {
  httpchan_bunch_header_t header;
  httpchan_bunch_header_init(&header);
  httpchan_bunch_header_set_section_name(&header, sectionName ? sectionName : const_cast<char *>(""));
  httpchan_bunch_header_set_acceptor_name(&header, acceptorName ? acceptorName : const_cast<char *>(""));
  httpchan_bunch_header_set_port(&header, port);
  httpchan_bunch_header_t *headerPtr = &header;

  // Encoded before anything changes: a header that does not fit leaves the
  // bunch as it was.
  char encoded[kBunchHeaderRoom];
  XDR xdrs;
  xdrmem_create(&xdrs, encoded, sizeof encoded, XDR_ENCODE);
  int a = xdr_p_httpchan_bunch_header_t(&xdrs, &headerPtr) ? static_cast<int>(xdr_getpos(&xdrs)) : -1;
  xdr_destroy(&xdrs);
  if (a <= 0 || total > INT_MAX - a || count > INT_MAX - 2) return -1;
  void *part = copy_of(encoded, a);
  if (part == nullptr) return -1;
  // Room for two: the bunch header now, and the HTTP header that AddString stores later without
  // allocating.
  if (!grow(lengths, buffers, count + 2)) {
    qaw_free(part);
    return -1;
  }

  // Nothing can fail from here on. Entries L, H, p1, p0 become p0, p1, H, L, which the backward
  // writer reads as L, H, p1, p0 again.
  for (int i = 0, j = count - 1; i < j; ++i, --j) {
    std::swap(lengths[i], lengths[j]);
    std::swap(buffers[i], buffers[j]);
  }
  buffers[count] = part;
  lengths[count] = a;
  ++count;
  total += a;
  return 0;
}

int CHttpBunch::AddString(char *text) {
  if (buffers == nullptr || lengths == nullptr) return -1;  // Finish makes the room
  // The size may be 0, so only a negative result means failure. total stays the body's byte count,
  // which the POST header states.
  int size = static_cast<int>(std::strlen(text));
  buffers[count] = text;
  lengths[count] = size;
  ++count;
  return size;
}

void CHttpBunch::Attach(int newCount, int *newLengths, void **newBuffers) {
  count = newCount;
  lengths = newLengths;
  buffers = newBuffers;
  total = 0;
  for (int i = 0; i < count && lengths != nullptr; ++i) total += lengths[i];
}

void CHttpBunch::ReplaceLast(const char *text) {
  if (count <= 0 || buffers == nullptr) return;
  std::size_t size = std::strlen(text);
  void *grown = qaw_realloc(buffers[count - 1], size + 1);
  if (grown == nullptr) return;  // the previous header stays, whole
  std::memcpy(grown, text, size + 1);
  buffers[count - 1] = grown;
  lengths[count - 1] = static_cast<int>(size);
}

// count survives, so a freed bunch needs Attach or Reset before AddMessage may append to it again.
void CHttpBunch::Free() {
  qaw_free(lengths);
  lengths = nullptr;
  if (buffers != nullptr) {
    for (int i = 0; i < count; ++i) qaw_free(buffers[i]);
    qaw_free(buffers);
    buffers = nullptr;
  }
}

void CHttpBunch::Reset() {
  Free();
  count = 0;
  total = 0;
}
