#include "http_tunnel/http_auth_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/comm_attributes.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"
#include "socket/proxy_reply.h"

namespace {

constexpr int kDefaultTimeOutSeconds = 20;
constexpr int kWsaWouldBlock = 10035;
constexpr char kLibrary[] = "libwebauthz.so";
constexpr char kDummyDomain[] = "dummy";

// The path is given without its leading slash. An empty authorization line makes the last CRLF the
// blank line that ends the header; one with text must bring its own CRLF for that.
constexpr char kDirectPost[] =
    "POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Type: text/html\r\nContent-length: %d\r\n%s\r\n%s\r\n";
constexpr char kProxyPost[] =
    "POST http://%s/%s HTTP/1.1\r\nHost: %s\r\nContent-Type: text/html\r\nContent-length: %d\r\n%s\r\n%s\r\n";
constexpr char kDirectLines[] = "Connection: Keep-Alive";
constexpr char kProxyLines[] = "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\nCache-Control: no-cache";
// The last %s follows the same rule as in the POST formats: empty, or a line with its own CRLF.
constexpr char kConnect[] = "CONNECT %s:%u HTTP/1.1\r\nHost: %s\r\nProxy-Connection: Keep-Alive\r\n%s\r\n";

const char *or_empty(const char *text) { return text ? text : ""; }

// Empty strings count as absent, so an empty IP address falls through to the names.
const char *first_present(const char *a, const char *b, const char *c) {
  if (a && *a) return a;
  if (b && *b) return b;
  if (c && *c) return c;
  return nullptr;
}

// A failed lookup gives NULL, so an unset attribute and an unreadable one look alike to the code
// after it. The text belongs to the caller and goes back through release().
char *fetch(CCommAttributes &attributes, const char *name, int secret) {
  char *text = nullptr;
  return attributes.GetAttribute(&text, name, secret) == 0 ? text : nullptr;
}

// An absent or empty domain becomes "dummy", in a block that FreeAttribute
// releases like the store's own.
char *domain_or_dummy(char *domain) {
  if (domain && *domain) return domain;
  // The size counts the NUL: "dummy" takes 6 bytes, and the copy below brings the terminator
  // along.
  auto *block = static_cast<char *>(qaw_realloc(domain, sizeof kDummyDomain));
  if (!block) return domain;  // keeps "" (or NULL): the builders send it as it is
  std::memcpy(block, kDummyDomain, sizeof kDummyDomain);
  return block;
}

void release(char **text) {
  CCommAttributes::FreeAttribute(*text);
  *text = nullptr;
}

// Limits one wait, not a whole exchange: the loops below start the full time again whenever they
// have to wait.
int reply_time_out_ms() { return conduo_config_seconds_in_ms("proxy_connection_time_out", kDefaultTimeOutSeconds); }

[[noreturn]] void raise(int code, const char *text = "") { throw CPfChanException(code, text); }

}  // namespace

void CHttpAuthContext::Init(const CConduoCommandAnalyzer &analyzer) {
  Cleanup();
  authMode = kModeNone;
  serverPort = 0;
  localHostName[0] = '\0';

  CCommAttributes attributes(analyzer.GetConfigurePath(), analyzer.UseDefaultConfigurePath());
  proxyName = fetch(attributes, "ProxyName", 0);
  proxyDomain = fetch(attributes, "ProxyDomain", 0);
  proxyUser = fetch(attributes, "ProxyUsername", 0);
  proxyPassword = fetch(attributes, "ProxyPassword", 1);
  proxyPort = fetch(attributes, "ProxyPort", 0);
  serverDomain = fetch(attributes, "ServerDomain", 0);
  serverUser = fetch(attributes, "ServerUsername", 0);
  serverPassword = fetch(attributes, "ServerPassword", 1);
  proxyOn = attributes.IsProxyOn() ? 1 : 0;
  sslOn = attributes.IsSslOn() ? 1 : 0;
  attributesRefused = attributes.IsRefused();
  proxyDomain = domain_or_dummy(proxyDomain);
  serverDomain = domain_or_dummy(serverDomain);

  serverHost = os_strdup(first_present(analyzer.GetServerIp(), analyzer.GetServerFullName(), analyzer.GetServerName()));
  serverPort = static_cast<uint16_t>(analyzer.GetServerPortNumber());
  if (serverPort == 0) {
    serverPort = static_cast<uint16_t>(sslOn ? analyzer.GetHttpsPort() : analyzer.GetHttpPort());
    if (serverPort == 0) serverPort = sslOn ? 443 : 80;
  }
  RefreshLocalHostName();

  library = os_load_library(kLibrary);
  if (!library) return;
  os_get_proc_address(library, "webauthz_get_response_status", &getResponseStatus);
  os_get_proc_address(library, "webauthz_is_proxy_ntlm_auth_required", &isProxyNtlmAuthRequired);
  os_get_proc_address(library, "webauthz_is_proxy_basic_auth_required", &isProxyBasicAuthRequired);
  os_get_proc_address(library, "webauthz_is_server_ntlm_auth_required", &isServerNtlmAuthRequired);
  os_get_proc_address(library, "webauthz_is_server_basic_auth_required", &isServerBasicAuthRequired);
  os_get_proc_address(library, "webauthz_create_basic_response_header", &createBasicResponseHeader);
  os_get_proc_address(library, "webauthz_create_ntlm_type_1_response_header", &createNtlmType1ResponseHeader);
  os_get_proc_address(library, "webauthz_get_ntlm_challenge", &getNtlmChallenge);
  os_get_proc_address(library, "webauthz_get_ntlm_nonce", &getNtlmNonce);
  os_get_proc_address(library, "webauthz_get_content_length", &getContentLength);
  os_get_proc_address(library, "webauthz_create_ntlm_type_3_response_header", &createNtlmType3ResponseHeader);
}

// True only with the complete set: a library that lacks a single function counts as not loaded.
bool CHttpAuthContext::IsLoaded() const {
  return library && getResponseStatus && isProxyNtlmAuthRequired && isProxyBasicAuthRequired &&
         isServerNtlmAuthRequired && isServerBasicAuthRequired && createBasicResponseHeader &&
         createNtlmType1ResponseHeader && getNtlmChallenge && getNtlmNonce && getContentLength &&
         createNtlmType3ResponseHeader;
}

void CHttpAuthContext::Cleanup() {
  // The pointers lead into the library, so they are cleared before it is unloaded.
  getResponseStatus = nullptr;
  isProxyNtlmAuthRequired = isProxyBasicAuthRequired = nullptr;
  isServerNtlmAuthRequired = isServerBasicAuthRequired = nullptr;
  createBasicResponseHeader = nullptr;
  createNtlmType1ResponseHeader = nullptr;
  getNtlmChallenge = nullptr;
  getNtlmNonce = nullptr;
  getContentLength = nullptr;
  createNtlmType3ResponseHeader = nullptr;
  os_unload_library(library);
  library = nullptr;
  // Goes over the addresses of the fields, so that release() can set the fields themselves to NULL
  // and a second Cleanup does not free a text twice.
  for (char **text : {&proxyName, &proxyDomain, &proxyUser, &proxyPassword, &proxyPort, &serverDomain, &serverUser,
                      &serverPassword})
    release(text);
  os_strdup_free(serverHost);
  serverHost = nullptr;
}

void CHttpAuthContext::RefreshLocalHostName() {
  if (sock_gethostname(localHostName, kHostNameSize) != 0) localHostName[0] = '\0';
  // A name that fills the buffer may come back without its NUL, so the last byte is forced.
  localHostName[kHostNameSize - 1] = '\0';
}

// ---- POST headers ----

void CHttpAuthContext::WritePost(char *out, bool proxyForm, const char *path, int contentLength,
                                 const char *authorizationLine) {
  // Cut at kTextSize - 2 characters, and always terminated.
  const char *host = ServerHost();
  if (proxyForm) {
    // A proxy goes to the port that the request names, 80 when it names
    // none: a web server elsewhere must be named with its port.
    char target[kHostNameSize + 8];
    // With SSL off, host "web" and port 8080 give "web:8080" in both the request line and the Host
    // header; port 80 gives plain "web".
    if (serverPort != (sslOn ? 443 : 80))
      std::snprintf(target, sizeof target, "%s:%u", host, static_cast<unsigned>(serverPort));
    else
      std::snprintf(target, sizeof target, "%s", host);
    if (std::snprintf(out, kTextSize - 1, kProxyPost, target, path, target, contentLength, kProxyLines,
                      authorizationLine) < 0)
      out[0] = '\0';
  } else {
    std::snprintf(out, kTextSize - 1, kDirectPost, path, host, contentLength, kDirectLines, authorizationLine);
  }
}

void CHttpAuthContext::BuildBasicRequest(char *out, const char *path, int contentLength) {
  char line[kTextSize] = {};
  // Whose credentials are sent and how the request is addressed are separate choices:
  // kModeServerViaProxy sends the server's credentials in the proxy form, and so does kModeNone
  // when a proxy is on.
  const bool forProxy = authMode == kModeProxy;
  const bool proxyForm = authMode == kModeProxy || authMode == kModeServerViaProxy || (authMode == kModeNone && proxyOn);
  if (createBasicResponseHeader)
    createBasicResponseHeader(forProxy ? 1 : 0, or_empty(forProxy ? proxyUser : serverUser),
                              or_empty(forProxy ? proxyPassword : serverPassword), line, kTextSize);
  WritePost(out, proxyForm, path, contentLength, line);
  // The line was made from the password. The caller's buffer still holds it as part of the
  // request.
  qaw_wipe(line, sizeof line);
}

// The buffer must have kTextSize bytes, as all of it is cleared first. In a mode without NTLM the
// caller gets an empty string, not an error.
void CHttpAuthContext::BuildNtlmType1Request(char *out, const char *path, int contentLength) {
  std::memset(out, 0, kTextSize);
  if (authMode != kModeServer && authMode != kModeProxy) return;  // no NTLM through a relaying proxy
  const bool forProxy = authMode == kModeProxy;
  char line[kTextSize] = {};
  if (createNtlmType1ResponseHeader)
    createNtlmType1ResponseHeader(forProxy ? 1 : 0, localHostName, or_empty(forProxy ? proxyDomain : serverDomain),
                                  line, kTextSize);
  WritePost(out, forProxy, path, contentLength, line);
}

// The nonce must be kNonceSize bytes, as GetNtlmNonce fills it from the reply to the type-1
// request. As there, other modes leave an empty string.
void CHttpAuthContext::BuildNtlmType3Request(char *out, const unsigned char *nonce, const char *path,
                                             int contentLength) {
  std::memset(out, 0, kTextSize);
  if (authMode != kModeServer && authMode != kModeProxy) return;
  const bool forProxy = authMode == kModeProxy;
  char line[kTextSize] = {};
  if (createNtlmType3ResponseHeader)
    createNtlmType3ResponseHeader(forProxy ? 1 : 0, or_empty(forProxy ? proxyUser : serverUser),
                                  or_empty(forProxy ? proxyPassword : serverPassword), localHostName,
                                  or_empty(forProxy ? proxyDomain : serverDomain), nonce, kNonceSize, line,
                                  kTextSize);
  WritePost(out, forProxy, path, contentLength, line);
  qaw_wipe(line, sizeof line);
}

// Works in two steps: the challenge text is cut out of the reply, then the nonce is taken from
// that text. When either step fails the nonce is all zeros, and the caller is not told.
void CHttpAuthContext::GetNtlmNonce(const char *reply, unsigned char *nonce) {
  std::memset(nonce, 0, kNonceSize);
  char challenge[kTextSize] = {};
  if (!getNtlmChallenge || !getNtlmNonce) return;
  if (getNtlmChallenge(reply, challenge, kTextSize) < 0) return;
  // A result of another length may have written part of the nonce, so it is cleared again.
  if (getNtlmNonce(challenge, nonce, kNonceSize) != kNonceSize) std::memset(nonce, 0, kNonceSize);
}

// Once the mode is kModeServerViaProxy the answer is false whatever the reply holds.
bool CHttpAuthContext::HasViaHeader(const char *reply) const {
  return authMode != kModeServerViaProxy && reply && std::strstr(reply, "Via:") != nullptr;
}

// ---- the CONNECT handshakes ----

void CHttpAuthContext::SendConnect(SOCKET s, const char *authorizationLine) {
  char request[kTextSize];
  // For host "web" and port 443 the request line reads "CONNECT web:443 HTTP/1.1".
  std::snprintf(request, sizeof request, kConnect, ServerHost(), static_cast<unsigned>(serverPort), ServerHost(),
                authorizationLine);
  http_send_all(s, request);
  qaw_wipe(request, sizeof request);
}

void CHttpAuthContext::ExpectConnected(SOCKET s) {
  char reply[kTextSize];
  ReadProxyReply(s, reply, kTextSize);
  // Without the library's status function even a good reply counts as refused, also for
  // ConnectPlain. The exception carries the reply's header as its text.
  if (!getResponseStatus || getResponseStatus(reply) != 200) raise(kConnectRefused, reply);
}

void CHttpAuthContext::ConnectPlain(SOCKET s) {
  SendConnect(s, "");
  ExpectConnected(s);
}

void CHttpAuthContext::ConnectWithBasic(SOCKET s) {
  char line[kTextSize] = {};
  if (createBasicResponseHeader)
    createBasicResponseHeader(1, or_empty(proxyUser), or_empty(proxyPassword), line, kTextSize);
  SendConnect(s, line);
  qaw_wipe(line, sizeof line);
  ExpectConnected(s);
}

// NTLM authenticates the connection, so all steps use the same socket, in this order. The first
// reply's status is not examined: if it held no challenge, the type-3 request still goes out and
// ExpectConnected judges the outcome.
void CHttpAuthContext::ConnectWithNtlm(SOCKET s) {
  unsigned char nonce[kNonceSize];
  SendConnectNtlmType1(s);
  ReadNtlmChallenge(s, nonce);
  SendConnectNtlmType3(s, nonce);
  ExpectConnected(s);
}

void CHttpAuthContext::SendConnectNtlmType1(SOCKET s) {
  char line[kTextSize] = {};
  if (createNtlmType1ResponseHeader)
    createNtlmType1ResponseHeader(1, localHostName, or_empty(proxyDomain), line, kTextSize);
  SendConnect(s, line);
}

void CHttpAuthContext::ReadNtlmChallenge(SOCKET s, unsigned char *nonce) {
  // Judged whole: the challenge and the length of its page may stand
  // anywhere in a long header.
  const std::unique_ptr<char[]> reply = read_whole_proxy_reply_header(s, reply_time_out_ms());
  GetNtlmNonce(reply.get(), nonce);
  // The challenge's body must leave the socket before the type-3 CONNECT
  // goes out on the same connection. A body cut short by the end of the
  // stream or the time-out is not a failure here: the type-3 reply tells.
  skip_proxy_reply_body(s, getContentLength ? getContentLength(reply.get()) : 0, reply_time_out_ms());
}

void CHttpAuthContext::SendConnectNtlmType3(SOCKET s, const unsigned char *nonce) {
  char line[kTextSize] = {};
  if (createNtlmType3ResponseHeader)
    createNtlmType3ResponseHeader(1, or_empty(proxyUser), or_empty(proxyPassword), localHostName,
                                  or_empty(proxyDomain), nonce, kNonceSize, line, kTextSize);
  SendConnect(s, line);
  qaw_wipe(line, sizeof line);
}

void CHttpAuthContext::ReadProxyReply(SOCKET s, char *buffer, int size) {
  read_proxy_reply_header(s, buffer, size, reply_time_out_ms());
}

// Returns only when the whole text has been handed to the socket, and throws otherwise. The length
// comes from strlen, so the text ends at its first NUL.
void http_send_all(SOCKET s, const char *text) {
  const char *rest = text;
  int left = static_cast<int>(std::strlen(text));
  const int timeOutMs = reply_time_out_ms();
  while (left > 0) {
    int sent = sock_send(s, rest, left, 0);
    if (sent > 0) {
      // A send may take only a part: if 60 of 100 bytes went out, the next round sends the other
      // 40.
      rest += sent;
      left -= sent;
      continue;
    }
    // The lane's socket is non-blocking: a full socket is waited for (as
    // long as a reply would be), not taken for a failure.
    int ready = 0;
    // The error is read before sock_select runs, as that call could replace it. A wait that times
    // out or fails ends in the same exception as a failed send.
    if (sent < 0 && WSAGetLastError() == kWsaWouldBlock && sock_select(s, SELECT_WRITE, timeOutMs, &ready) == 1)
      continue;
    raise(CHttpAuthContext::kSendFailed);
  }
}
