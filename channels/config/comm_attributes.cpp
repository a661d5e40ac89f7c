/*
 * Loads the attribute store library at run time and answers questions about its settings, as
 * yes/no tests or as allocated texts. One record of entry points is shared by the process; each
 * CCommAttributes borrows it, opens a handle of its own in the constructor and gives it back in
 * the destructor. An absent library disables the object, a missing source leaves it without a
 * handle, and a refused source also sets a flag that callers check after their reads. Objects must
 * be gone before the shared record is released, since they keep a plain pointer to it.
 */
#include "config/comm_attributes.h"

#include <atomic>
#include <cstring>

#include "platform/memory.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "runtime/lazy_instance.h"

namespace {

constexpr int kValueBufferSize = 256;
constexpr int kBufferTooSmall = -12;
constexpr const char kLibraryFile[] = "libattribhub.so";

std::atomic<CCommAttributesLibrary *> g_attribLibrary{nullptr};

CCommAttributesLibrary *load_library() {
  auto *record = static_cast<CCommAttributesLibrary *>(qaw_malloc(sizeof(CCommAttributesLibrary)));
  if (!record) return nullptr;
  std::memset(record, 0, sizeof *record);
  record->library = os_load_library(kLibraryFile);
  // Returning the zeroed record instead of NULL keeps an absent library distinct from a failed
  // allocation; its null entry points make IsPresent false.
  if (!record->library) return record;  // absent: every attribute object is disabled
  os_get_proc_address(record->library, "attrib_mngr_init", &record->attrib_mngr_init);
  os_get_proc_address(record->library, "attrib_mngr_get_attrib", &record->attrib_mngr_get_attrib);
  os_get_proc_address(record->library, "delete_attribs_mngr", &record->delete_attribs_mngr);
  if (!record->IsPresent()) {
    os_unload_library(record->library);
    // Entry points that did resolve would now point into an unloaded library, so all of them are
    // cleared.
    std::memset(record, 0, sizeof *record);
  }
  return record;
}

// The exact-match test of a value, read into a fixed buffer that is never
// enlarged: a longer value is no match.
bool value_is(CCommAttributesLibrary *library, attrib_handle_t handle, const char *name, const char *expected,
              const char *alternative) {
  char value[kValueBufferSize];
  int size = kValueBufferSize;
  if (library->attrib_mngr_get_attrib(handle, name, value, &size, 0) != 0) return false;
  // The comparison is case-sensitive: with "True" and "1" accepted, a stored "true" does not
  // match.
  return std::strcmp(value, expected) == 0 || (alternative && std::strcmp(value, alternative) == 0);
}

void wipe_and_free(char *text, std::size_t size) {
  qaw_wipe(text, size);
  qaw_free(text);
}

}  // namespace

CCommAttributesLibrary *comm_attributes_library_get() {
  return lazy_instance(g_attribLibrary, g_attribLibraryLock, load_library);
}

void comm_attributes_library_release() {
  // The exchange hands the record to one caller only, so a second release finds NULL and frees
  // nothing.
  CCommAttributesLibrary *record = g_attribLibrary.exchange(nullptr, std::memory_order_acq_rel);
  if (!record) return;
  os_unload_library(record->library);
  qaw_free(record);
}

const char kCommAttributesRefused[] =
    "the communication attributes were refused (standard error says which file and why)";

namespace {

// Opens the store: 0, ATTRIB_NO_SOURCE, or any other value for a refusal
// (a store short of memory counts as one: nothing may go on without the
// settings). A refusal is worth a line in the library's own log as well.
int open_store(CCommAttributesLibrary *library, const char *configurePath, attrib_handle_t *handle) {
  int result = library->attrib_mngr_init(configurePath, handle);
  if (result != ATTRIB_OK && result != ATTRIB_NO_SOURCE)
    conduo_debug_log(nullptr, 1, "communication attributes: %s is not used: the attribute store refused it",
                     configurePath ? configurePath : "the default source");
  return result;
}

}  // namespace

int comm_attributes_is_ssl_on() {
  CCommAttributesLibrary *library = comm_attributes_library_get();
  if (!library || !library->IsPresent()) return 0;
  attrib_handle_t handle = nullptr;
  // A missing source and a refused one both end here as "off".
  if (open_store(library, nullptr, &handle) != 0 || !handle) return 0;  // nothing opened, nothing to close
  bool on = value_is(library, handle, "SSL", "True", "1");
  library->delete_attribs_mngr(handle);
  return on ? 1 : 0;
}

CCommAttributes::CCommAttributes(const char *configurePath, bool useDefault) {
  if (!configurePath && !useDefault) {
    disabled_ = true;
    return;
  }
  library_ = comm_attributes_library_get();
  if (!library_ || !library_->IsPresent()) {
    disabled_ = true;
    return;
  }
  // A failed open leaves no handle, and every read fails.
  int result = open_store(library_, configurePath, &handle_);
  // Both failures drop the handle, but only a result other than ATTRIB_NO_SOURCE counts as a
  // refusal.
  if (result != ATTRIB_OK) {
    handle_ = nullptr;
    refused_ = result != ATTRIB_NO_SOURCE;
  }
}

CCommAttributes::~CCommAttributes() {
  // A handle exists only if the constructor got past its library check, so library_ needs no test
  // here.
  if (handle_) library_->delete_attribs_mngr(handle_);
}

bool CCommAttributes::Is(const char *name, const char *expected, const char *alternative) {
  // disabled_ is tested first because library_ may then be NULL or lack its entry points.
  return !disabled_ && value_is(library_, handle_, name, expected, alternative);
}

bool CCommAttributes::IsProxyOn() { return Is("Proxy", "True"); }
bool CCommAttributes::IsSslOn() { return Is("SSL", "True", "1"); }
bool CCommAttributes::IsClientCertificateOn() { return Is("ClientCertificate", "True"); }
bool CCommAttributes::IsServerAuthenticationMedium() { return Is("ServerAuthentication", "Medium"); }
bool CCommAttributes::IsServerAuthenticationHigh() { return Is("ServerAuthentication", "High"); }
bool CCommAttributes::IsClientAuthenticationOn() { return Is("ClientAuthentication", "True"); }

int CCommAttributes::GetAttribute(char **out, const char *name, int secretFlag) {
  int capacity = kValueBufferSize;
  char *text = static_cast<char *>(qaw_malloc(capacity));
  *out = text;
  if (!text) return -1;
  if (disabled_) {
    text[0] = '\0';
    return 0;
  }
  int size = capacity;
  int result = library_->attrib_mngr_get_attrib(handle_, name, text, &size, secretFlag);
  // The store reports the size it needs through `size`. If it answers -12 with 300, the 256-byte
  // block grows to 300 and the read is repeated once; -12 without a larger size is a plain
  // failure.
  if (result == kBufferTooSmall && size > capacity) {
    // Nothing was copied into the small block, so it may move unwiped.
    char *larger = static_cast<char *>(qaw_realloc(text, size));
    if (larger) {
      text = larger;
      // capacity follows the block, so that a failed second read wipes all 300 bytes and not just
      // the first 256.
      capacity = size;
      result = library_->attrib_mngr_get_attrib(handle_, name, text, &size, secretFlag);
    }
  }
  if (result == 0) {
    *out = text;
    return 0;
  }
  // The flag is only ever set, so a later successful read does not hide an earlier refusal.
  if (result == ATTRIB_REFUSED) refused_ = true;
  wipe_and_free(text, capacity);
  *out = nullptr;
  return -1;
}

void CCommAttributes::FreeAttribute(const char *text) {
  if (!text) return;
  // The cast is valid because the text lies in a block GetAttribute allocated; no other pointer
  // may be passed.
  char *block = const_cast<char *>(text);
  wipe_and_free(block, std::strlen(block));
}
