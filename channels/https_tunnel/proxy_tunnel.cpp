#include "https_tunnel/proxy_tunnel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/comm_attributes.h"
#include "platform/memory.h"
#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"
#include "socket/proxy_reply.h"

namespace {

constexpr int kNotSent = -59944;
constexpr int kRefused = -59945;
constexpr int kDefaultTimeOutSeconds = 20;
constexpr int kDefaultOfwPort = 443;
constexpr int kStatusOk = 200;
constexpr int kForProxy = 1;
constexpr int kUseTargetInfo = 1;
constexpr char kLibrary[] = WEBAUTHZ_LIBRARY_FILE;
constexpr char kRequestFormat[] = "CONNECT %s:%d HTTP/1.1\r\nHost: %s\r\nProxy-Connection: Keep-Alive\r\n%s\r\n";

// strtol in place of atoi: the same value for every text atoi reads, and
// no undefined behaviour on long digit runs.
int to_int(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

const char *first_set(const char *a, const char *b, const char *c) { return a ? a : b ? b : c; }

char *fetch(CCommAttributes &attributes, const char *name, int secret) {
  char *text = nullptr;
  if (attributes.GetAttribute(&text, name, secret) != 0) return nullptr;
  return text;
}

// Sends all characters of `request` but its NUL with one send, as the
// proxies expect one request per write. Its result is not looked at: a
// request that did not go shows up as a failed or timed-out reply.
void proxy_send_string(SOCKET s, const char *request) {
  const std::size_t length = std::strlen(request);
  if (length == 0) throw CPfChanException(kNotSent, "");
  sock_send(s, request, static_cast<int>(length), 0);
}

// Wipes a buffer that held credentials when it goes out of scope.
struct Wiped {
  char text[CProxyTunnel::kBufferSize] = {};
  ~Wiped() { qaw_wipe(text, sizeof text); }
};

}  // namespace

int ofw_port() {
  const char *text = conduo_config_value("OFWPort");
  return text && *text ? to_int(text) : kDefaultOfwPort;
}

void append_tunnel_client_items(CConnectionStringBuilder *builder, const char *proxyHost, const char *proxyPort,
                                int maxMsgSize, int maxMsgsNum, bool useDefault, const char *configurePath,
                                int clientNumber) {
  if (proxyHost && *proxyHost) {
    switch (classify_host_string(proxyHost)) {
      case kHostName: builder->AddServerName(proxyHost); break;
      case kHostFullName: builder->AddServerFullName(proxyHost); break;
      default: builder->AddServerIpName(proxyHost); break;
    }
  }
  if (proxyPort) builder->AddServerPort(to_int(proxyPort));
  builder->AddServerFd(2);
  builder->AddServerType(8);
  builder->AddAllowedMsgSize(maxMsgSize);
  builder->AddAllowedMsgsNum(maxMsgsNum);
  builder->AddProxyConfigurationOn();
  builder->AddTcpTunnelConfigurationOn();
  if (useDefault) builder->AddUseDefaultConfigurationPath();
  if (configurePath) builder->AddConfigurePath(configurePath);
  if (clientNumber >= 0) builder->AddClientNumber(clientNumber);
}

// ---- construction ----

CProxyTunnel::CProxyTunnel(const CConduoCommandAnalyzer &clientAnalyzer)
    : analyzer(clientAnalyzer.GetConnectionString()),
      configurePath(analyzer.GetConfigurePath()),
      useDefault(analyzer.UseDefaultConfigurePath()) {
  {
    CCommAttributes attributes(configurePath, useDefault);
    proxyHost = fetch(attributes, "ProxyName", 0);
    proxyDomain = fetch(attributes, "ProxyDomain", 0);
    proxyUser = fetch(attributes, "ProxyUsername", 0);
    proxyPassword = fetch(attributes, "ProxyPassword", 1);
    proxyPort = fetch(attributes, "ProxyPort", 0);
    attributesRefused = attributes.IsRefused();
  }
  targetHost = first_set(analyzer.GetServerIp(), analyzer.GetServerFullName(), analyzer.GetServerName());
  targetPort = static_cast<uint16_t>(analyzer.GetServerPortNumber());
  if (targetPort == 0) targetPort = static_cast<uint16_t>(ofw_port());
  if (sock_gethostname(localHost, sizeof localHost) != 0) localHost[0] = '\0';
  localHost[sizeof localHost - 1] = '\0';

  library = os_load_library(kLibrary);
  if (!library) return;
  os_get_proc_address(library, "webauthz_get_response_status", &getResponseStatus);
  os_get_proc_address(library, "webauthz_is_proxy_ntlm_auth_required", &isProxyNtlmAuthRequired);
  os_get_proc_address(library, "webauthz_is_proxy_basic_auth_required", &isProxyBasicAuthRequired);
  os_get_proc_address(library, "webauthz_create_basic_response_header", &createBasicResponseHeader);
  os_get_proc_address(library, "webauthz_create_ntlm_type_1_response_header", &createNtlmType1ResponseHeader);
  os_get_proc_address(library, "webauthz_get_ntlm_challenge", &getNtlmChallenge);
  os_get_proc_address(library, "webauthz_create_ntlm_type_3_response_header_ex", &createNtlmType3ResponseHeaderEx);
  os_get_proc_address(library, "webauthz_get_content_length", &getContentLength);
}

CProxyTunnel::~CProxyTunnel() {
  os_unload_library(library);
  CCommAttributes::FreeAttribute(proxyHost);
  CCommAttributes::FreeAttribute(proxyDomain);
  CCommAttributes::FreeAttribute(proxyUser);
  CCommAttributes::FreeAttribute(proxyPassword);
  CCommAttributes::FreeAttribute(proxyPort);
}

void CProxyTunnel::BuildInnerConnectionString(CConnectionStringBuilder *builder, int maxMsgSize,
                                              int maxMsgsNum) const {
  append_tunnel_client_items(builder, proxyHost, proxyPort, maxMsgSize, maxMsgsNum, useDefault, configurePath,
                             analyzer.GetClientNumber());
}

template <typename F>
F *CProxyTunnel::Need(F *entry, const char *name) const {
  if (entry) return entry;
  char text[256];
  std::snprintf(text, sizeof text, "%s lacks %s", kLibrary, name);
  throw CPfChanException(kRefused, library ? text : WEBAUTHZ_LIBRARY_FILE " cannot be loaded");
}

int CProxyTunnel::ResponseStatus(const char *reply) {
  return Need(getResponseStatus, "webauthz_get_response_status")(reply);
}

// ---- requests ----

void CProxyTunnel::SendConnect(SOCKET s, const char *authorization) {
  // A string that names no server has nothing to ask the proxy for.
  if (!targetHost || !*targetHost) throw CPfChanException(kNotSent, "no server to open a tunnel to");
  Wiped request;
  int length = std::snprintf(request.text, sizeof request.text, kRequestFormat, targetHost, targetPort, targetHost,
                             authorization);
  // A cut request would end without its blank line: the proxy would wait.
  if (length < 0 || length >= static_cast<int>(sizeof request.text))
    throw CPfChanException(kNotSent, "the CONNECT request is too long");
  proxy_send_string(s, request.text);
}

bool CProxyTunnel::SendPlainConnect(SOCKET s, char *reply) {
  auto status = Need(getResponseStatus, "webauthz_get_response_status");
  SendConnect(s, "");
  ReadResponseHeaders(s, reply, kBufferSize);
  return status(reply) == kStatusOk;
}

CProxyTunnel::Scheme CProxyTunnel::DemandedScheme(const char *reply) {
  if (Need(isProxyNtlmAuthRequired, "webauthz_is_proxy_ntlm_auth_required")(reply)) return Scheme::Ntlm;
  if (Need(isProxyBasicAuthRequired, "webauthz_is_proxy_basic_auth_required")(reply)) return Scheme::Basic;
  throw CPfChanException(kRefused, reply);
}

void CProxyTunnel::SendConnectNtlmType1(SOCKET s) {
  Wiped line;
  Need(createNtlmType1ResponseHeader, "webauthz_create_ntlm_type_1_response_header")(kForProxy, localHost, Domain(),
                                                                                     line.text, kBufferSize);
  SendConnect(s, line.text);
}

void CProxyTunnel::SendConnectNtlmType3(SOCKET s, const char *challenge) {
  Wiped line;
  Need(createNtlmType3ResponseHeaderEx, "webauthz_create_ntlm_type_3_response_header_ex")(
      kForProxy, proxyUser ? proxyUser : "", proxyPassword ? proxyPassword : "", localHost, Domain(), challenge,
      line.text, kBufferSize, kUseTargetInfo);
  SendConnect(s, line.text);
}

void CProxyTunnel::NtlmHandshake(SOCKET s) {
  // Every entry point is checked before the first request leaves.
  auto status = Need(getResponseStatus, "webauthz_get_response_status");
  auto readChallenge = Need(getNtlmChallenge, "webauthz_get_ntlm_challenge");
  auto bodyLength = Need(getContentLength, "webauthz_get_content_length");
  Need(createNtlmType3ResponseHeaderEx, "webauthz_create_ntlm_type_3_response_header_ex");
  SendConnectNtlmType1(s);
  // Judged whole: the challenge and the length of its page may stand
  // anywhere in a long header. Its status is not looked at: the challenge is.
  const std::unique_ptr<char[]> challengeReply = read_whole_proxy_reply_header(s, ReplyTimeOutMs());
  char challenge[kBufferSize];
  readChallenge(challengeReply.get(), challenge, kBufferSize);
  // The type-3 request goes on this connection, so the challenge's body
  // (proxies send a page with it) must leave the socket first: else the
  // next reply would be read from the middle of that page.
  SkipBody(s, bodyLength(challengeReply.get()));
  SendConnectNtlmType3(s, challenge);
  char reply[kBufferSize];
  ReadResponseHeaders(s, reply, kBufferSize);
  if (status(reply) != kStatusOk) throw CPfChanException(kRefused, reply);
}

void CProxyTunnel::BasicHandshake(SOCKET s) {
  auto status = Need(getResponseStatus, "webauthz_get_response_status");
  {
    Wiped line;
    Need(createBasicResponseHeader, "webauthz_create_basic_response_header")(
        kForProxy, proxyUser ? proxyUser : "", proxyPassword ? proxyPassword : "", line.text, kBufferSize);
    SendConnect(s, line.text);
  }
  char reply[kBufferSize];
  ReadResponseHeaders(s, reply, kBufferSize);
  if (status(reply) != kStatusOk) throw CPfChanException(kRefused, reply);
}

// ---- the reply ----

int CProxyTunnel::ReplyTimeOutMs() {
  return conduo_config_seconds_in_ms("proxy_connection_time_out", kDefaultTimeOutSeconds);
}

void CProxyTunnel::SkipBody(SOCKET s, int length) {
  if (const int code = skip_proxy_reply_body(s, length, ReplyTimeOutMs())) throw CPfChanException(code, "");
}

int CProxyTunnel::ReadResponseHeaders(SOCKET s, char *buffer, int size) {
  return read_proxy_reply_header(s, buffer, size, ReplyTimeOutMs());
}
