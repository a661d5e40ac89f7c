// The communication attributes: proxy, SSL and authentication settings that
// come from the run-time loaded attribute store (libattribhub.so), not from
// connection strings.
#pragma once

#include "platform/attribhub/attribhub.h"
#include "platform/library.h"

// The loaded attribute store, one per process. A record whose library could
// not be loaded, or lacks an entry point, stands for an absent store.
struct CCommAttributesLibrary {
  os_library_t library;
  int (*attrib_mngr_init)(const char *configurePath, attrib_handle_t *out);
  int (*attrib_mngr_get_attrib)(attrib_handle_t handle, const char *name, char *buffer, int *size, int secretFlag);
  void (*delete_attribs_mngr)(attrib_handle_t handle);

  bool IsPresent() const { return attrib_mngr_init && attrib_mngr_get_attrib && delete_attribs_mngr; }
};

// The process-wide record, loaded on first use; NULL only when it cannot be
// allocated.
CCommAttributesLibrary *comm_attributes_library_get();
// Unloads the store; the next use loads it again. Called by the context's
// teardown, when no channel is left.
void comm_attributes_library_release();

// 1 when "SSL" of the store's default source is "True" or "1", else 0
// (also when that source is refused: no SSL is allowed then).
int comm_attributes_is_ssl_on();

// The insert of the reports of set-ups that fail on refused attributes.
extern const char kCommAttributesRefused[];

// One open attribute handle, for one set-up step of its user.
//
// A source that does not exist is absent: every test is false and every
// getter fails, and users go on without the settings. A source that exists
// but that the store refuses (see attribhub.h: unreadable, malformed, or
// reachable by others) answers the same, but IsRefused tells it: every
// set-up that reads it must then fail, never fall back to defaults.
class CCommAttributes {
 public:
  // A NULL path with `useDefault` false leaves the object disabled (and the
  // store unloaded): every test is false and every text "".
  CCommAttributes(const char *configurePath, bool useDefault);
  ~CCommAttributes();
  CCommAttributes(const CCommAttributes &) = delete;
  CCommAttributes &operator=(const CCommAttributes &) = delete;

  bool IsProxyOn();
  bool IsSslOn();
  bool IsClientCertificateOn();
  bool IsServerAuthenticationMedium();
  bool IsServerAuthenticationHigh();
  bool IsClientAuthenticationOn();

  // The source was refused, or a secret read from it was; checked by users
  // after their reads.
  bool IsRefused() const { return refused_; }

  // 0 with a text in *out that the caller releases with FreeAttribute ("" when
  // disabled), or -1 with *out NULL.
  int GetAttribute(char **out, const char *name, int secretFlag);
  // Wipes and frees a text of GetAttribute; NULL is ignored.
  static void FreeAttribute(const char *text);

  int GetProxyName(char **out) { return GetAttribute(out, "ProxyName", 0); }
  int GetProxyPort(char **out) { return GetAttribute(out, "ProxyPort", 0); }
  int GetProxyDomain(char **out) { return GetAttribute(out, "ProxyDomain", 0); }
  int GetProxyUsername(char **out) { return GetAttribute(out, "ProxyUsername", 0); }
  int GetProxyPassword(char **out) { return GetAttribute(out, "ProxyPassword", 1); }
  int GetServerDomain(char **out) { return GetAttribute(out, "ServerDomain", 0); }
  int GetServerUsername(char **out) { return GetAttribute(out, "ServerUsername", 0); }
  int GetServerPassword(char **out) { return GetAttribute(out, "ServerPassword", 1); }
  int GetPrivateKeyPassword(char **out) { return GetAttribute(out, "PrivateKeyPassword", 1); }
  int GetPrivateKeyFileName(char **out) { return GetAttribute(out, "PrivateKeyFileName", 0); }
  int GetCertificateFileName(char **out) { return GetAttribute(out, "CertificateFileName", 0); }

 private:
  bool Is(const char *name, const char *expected, const char *alternative = nullptr);

  attrib_handle_t handle_ = nullptr;
  CCommAttributesLibrary *library_ = nullptr;
  bool disabled_ = false;
  bool refused_ = false;
};
