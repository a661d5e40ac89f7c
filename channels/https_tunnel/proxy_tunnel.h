// CProxyTunnel: what an HTTPS client knows of the HTTP proxy between it and
// its server. It gathers the proxy settings from the communication
// attributes, works out the target (the inner full-duplex server named by
// the nested info string), loads libwebauthz.so, and runs the CONNECT
// exchanges (plain, Basic, NTLM type 1 and type 3) on a socket it is given.
//
// Every wait for the proxy blocks the calling thread in select and recv,
// each wait bounded by "proxy_connection_time_out" (default 20 seconds).
// Failures leave through CPfChanException with a code and a text and are
// never reported here: the clients decide how the owner hears of them.
// The proxy password goes to libwebauthz.so only; request buffers that
// carry credentials are wiped once sent.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>

#include "config/connection_string_builder.h"
#include "platform/library.h"
#include "platform/sockets.h"
#include "platform/webauthz/webauthz.h"

class CProxyTunnel {
 public:
  static constexpr int kBufferSize = 2048;  // every reply and header buffer

  // Reads the attributes and loads libwebauthz.so; never throws (a missing
  // library fails the first exchange that needs it; refused attributes must
  // fail the client's opening: AttributesRefused).
  explicit CProxyTunnel(const CConduoCommandAnalyzer &clientAnalyzer);
  ~CProxyTunnel();
  CProxyTunnel(const CProxyTunnel &) = delete;
  CProxyTunnel &operator=(const CProxyTunnel &) = delete;

  // The inner connection string of a client that reaches the target
  // through the proxy (see append_tunnel_client_items).
  void BuildInnerConnectionString(CConnectionStringBuilder *builder, int maxMsgSize, int maxMsgsNum) const;

  // The plain CONNECT and its reply header, read into `reply`
  // (kBufferSize bytes); true when the proxy answered 200.
  bool SendPlainConnect(SOCKET s, char *reply);
  // The scheme that a refusal demands: NTLM before Basic. Throws -59945
  // with the reply as text when it demands neither.
  enum class Scheme { Ntlm, Basic };
  Scheme DemandedScheme(const char *reply);
  // The authenticated openings; each expects a fresh connection and returns
  // only when the proxy answered 200 (else -59945 with the last reply).
  // NTLM finds the challenge and its body's length anywhere in the header.
  void NtlmHandshake(SOCKET s);
  void BasicHandshake(SOCKET s);

  // One reply header block, up to and including its blank line, whatever
  // its length up to 64 KiB; the bytes behind it stay in the socket. The
  // buffer keeps its first size - 1 characters, terminated. The length of
  // the header; throws -59943 when a wait ran out, -59941 when select or
  // recv failed or the connection ended, -59945 (the status line as text)
  // past 64 KiB; the buffer then holds what was kept, terminated.
  int ReadResponseHeaders(SOCKET s, char *buffer, int size);
  // The reply's status, as libwebauthz.so reads it.
  int ResponseStatus(const char *reply);

  const char *ProxyHost() const { return proxyHost; }
  const char *ProxyPort() const { return proxyPort; }
  const char *TargetHost() const { return targetHost; }
  uint16_t TargetPort() const { return targetPort; }
  const char *ConfigurePath() const { return configurePath; }
  bool UseDefaultConfigurePath() const { return useDefault; }
  bool AttributesRefused() const { return attributesRefused; }
  // The milliseconds one wait for the proxy may last.
  static int ReplyTimeOutMs();

 private:
  void SendConnectNtlmType1(SOCKET s);
  void SendConnectNtlmType3(SOCKET s, const char *challenge);
  // Reads and drops `length` bytes of a reply's body; -59943 or -59941 as
  // the reply read.
  void SkipBody(SOCKET s, int length);
  // Formats and sends one CONNECT with `authorization` ("" for none).
  void SendConnect(SOCKET s, const char *authorization);
  // Throws -59945 naming the entry point when libwebauthz.so lacks it.
  template <typename F>
  F *Need(F *entry, const char *name) const;
  const char *Domain() const { return proxyDomain && *proxyDomain ? proxyDomain : "dummy"; }

  os_library_t library = nullptr;
  decltype(&webauthz_get_response_status) getResponseStatus = nullptr;
  decltype(&webauthz_is_proxy_ntlm_auth_required) isProxyNtlmAuthRequired = nullptr;
  decltype(&webauthz_is_proxy_basic_auth_required) isProxyBasicAuthRequired = nullptr;
  decltype(&webauthz_create_basic_response_header) createBasicResponseHeader = nullptr;
  decltype(&webauthz_create_ntlm_type_1_response_header) createNtlmType1ResponseHeader = nullptr;
  decltype(&webauthz_get_ntlm_challenge) getNtlmChallenge = nullptr;
  decltype(&webauthz_create_ntlm_type_3_response_header_ex) createNtlmType3ResponseHeaderEx = nullptr;
  decltype(&webauthz_get_content_length) getContentLength = nullptr;

  CConduoCommandAnalyzer analyzer;  // the client's string read once more: the nested items are top-level here
  char *proxyHost = nullptr;        // the five attribute texts, owned
  char *proxyDomain = nullptr;
  char *proxyUser = nullptr;
  char *proxyPassword = nullptr;
  char *proxyPort = nullptr;
  const char *targetHost;  // a text of `analyzer`, NULL when the string names no server
  uint16_t targetPort;
  char localHost[1024] = {};
  const char *configurePath;  // a text of `analyzer`
  bool useDefault;
  bool attributesRefused = false;
};

// The items of an inner full-duplex client that connects to the proxy and
// leaves the hello to its HTTPS client, in this order: the proxy host as
// server_name, server_full_name or server_ip_name; server_port (atoi of
// the proxy port text, when there is one); server_fd_primary 2,
// server_type 8, the limits, proxy_configuration_on,
// tcp_tunnel_configuration_on; use_default_configuration_path;
// configure_path when it is not NULL; ClientNumber when 0 or more. The
// mode-2 HTTPS server writes the very same string, since the full-duplex
// secondary server finds the client's connection by it.
void append_tunnel_client_items(CConnectionStringBuilder *builder, const char *proxyHost, const char *proxyPort,
                                int maxMsgSize, int maxMsgsNum, bool useDefault, const char *configurePath,
                                int clientNumber);

// "OFWPort" of the process settings when set and not empty, else 443.
int ofw_port();
