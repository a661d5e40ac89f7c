/*
 * Turns a connection string of items such as "(-key=value)" into typed settings. The constructor
 * rewrites the string into command-line form, loads that into a configuration store and copies
 * each setting from there into a member for the getters to return. The text members point into the
 * store, so they last only until the analyzer is destroyed or assigned to. An empty string, or a
 * store that cannot be built, leaves the defaults in place without an error;
 * IsConnectionStringForClientValid tells whether a client has enough to go on.
 */
#include <conduo/command_analyzer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/config_store.h"
#include "platform/os.h"

namespace {

// atoi without its undefined behaviour on out-of-range text: glibc's atoi is
// this very expression, so "12x" gives 12, "abc" 0 and "4294967295" -1.
int to_int(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

bool is_set(const char *text) { return text && *text; }

// Length of the part of an over-long string that is read: the first 1023
// characters, less an item that the cut leaves open, so that
// "(-server_port=5000)" is never read as "(-server_port=50".
std::size_t kept_length(const char *text, std::size_t limit) {
  // With a limit of 8, "(-a=1)(-b=2)" is cut after the second "(-". The item that starts at 6 is
  // still open, so 6 is returned and "(-a=1)" is kept. A cut between two items returns the limit
  // itself.
  std::size_t open = limit;  // start of the item open at the cut, or `limit`
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '(') open = i;
    else if (text[i] == ')') open = limit;
  }
  return open;
}

}  // namespace

// The store pointer starts as NULL because AddCmdLineToConfigObject first deletes whatever it
// holds. InitializeObjectInfo runs in every case, so the members have defined values even without
// a string.
CConduoCommandAnalyzer::CConduoCommandAnalyzer(const char *connectionString) : m_configStore(nullptr) {
  std::memset(m_connectionString, 0, sizeof m_connectionString);
  if (connectionString && *connectionString) {
    ConvertStringToCmdLineStyle(connectionString);
    AddCmdLineToConfigObject();
    if (!m_configStore) std::memset(m_connectionString, 0, sizeof m_connectionString);
  }
  InitializeObjectInfo();
}

CConduoCommandAnalyzer::CConduoCommandAnalyzer(const CConduoCommandAnalyzer &other) : m_configStore(nullptr) {
  std::memset(m_connectionString, 0, sizeof m_connectionString);
  *this = other;
}

CConduoCommandAnalyzer::~CConduoCommandAnalyzer() { delete_config(m_configStore); }

// Every member follows from the converted string, so the target reloads the
// source's converted string into a store of its own rather than sharing texts.
CConduoCommandAnalyzer &CConduoCommandAnalyzer::operator=(const CConduoCommandAnalyzer &other) {
  // On self-assignment the steps below would delete the very store they copy from and leave the
  // object empty.
  if (this == &other) return *this;
  delete_config(m_configStore);
  m_configStore = nullptr;
  std::memcpy(m_connectionString, other.m_connectionString, sizeof m_connectionString);
  // The copied string is already converted, so it is loaded as it is. A second conversion would
  // turn the parentheses around a nested string into blanks and break it into separate items.
  if (other.m_configStore) AddCmdLineToConfigObject();
  if (!m_configStore) std::memset(m_connectionString, 0, sizeof m_connectionString);
  InitializeObjectInfo();
  return *this;
}

// "(-server_name=ab)(-extra_cmd_line=[-x=1])" becomes " -server_name ab  -extra_cmd_line (-x=1) ".
// One character replaces one character, so the rewrite works in place and never changes the
// length.
void CConduoCommandAnalyzer::ConvertStringToCmdLineStyle(const char *connectionString) {
  const std::size_t limit = sizeof m_connectionString - 1;
  // Looking one character past the limit tells a string of exactly 1023 characters, which is kept
  // whole, from a longer one, which is cut.
  std::size_t length = strnlen(connectionString, limit + 1);
  if (length > limit) length = kept_length(connectionString, limit);
  std::memcpy(m_connectionString, connectionString, length);
  std::memset(m_connectionString + length, 0, sizeof m_connectionString - length);

  // Parentheses and the "=" after a key become blanks, so that each item
  // reads as "-key value"; square brackets become parentheses, so that a
  // nested string, whose "=" signs stay, is one value token.
  bool inBrackets = false, inParentheses = false;
  for (char *c = m_connectionString; *c; ++c) {
    switch (*c) {
      case '[': *c = '('; inBrackets = true; break;
      case ']': *c = ')'; inBrackets = false; break;
      case '(': *c = ' '; inParentheses = true; break;
      case ')': *c = ' '; inParentheses = false; break;
      case '=':
        // Only the first "=" of an item parts key from value. Clearing inParentheses spares the
        // later ones, so "(-user_extra_data=a=b)" keeps the value "a=b".
        if (inParentheses && !inBrackets) {
          *c = ' ';
          inParentheses = false;
        }
        break;
      default: break;
    }
  }
}

void CConduoCommandAnalyzer::AddCmdLineToConfigObject() {
  delete_config(m_configStore);
  m_configStore = new_config();
  if (!m_configStore) return;
  try {
    config_add_mscmd_line(m_configStore, m_connectionString);
  } catch (...) {  // out of memory: the analyzer stays empty, it never throws
    delete_config(m_configStore);
    m_configStore = nullptr;
  }
}

void CConduoCommandAnalyzer::InitializeObjectInfo() {
  auto fill = [this] {
    auto text = [this](const char *key) { return const_cast<char *>(config_get_attrib(m_configStore, key)); };
    auto number = [&](const char *key, int byDefault) {
      const char *value = text(key);
      // The default stands in only for an absent or empty value. A text without digits, such as
      // "abc", gives 0 even where the default is -1.
      return is_set(value) ? to_int(value) : byDefault;
    };
    // Presence alone switches a flag on: a key with the value "0" gives 1 as well.
    auto flag = [&](const char *key) { return text(key) ? 1 : 0; };

    m_channelType = static_cast<unsigned int>(number("server_type", -1));
    // server_fd_secondary wins when both keys have a value; with neither, the state is 1, which
    // IsPrimaryServer accepts.
    m_serverState = number("server_fd_secondary", number("server_fd_primary", 1));
    m_serverPort = number("server_port", 0);
    m_proxyPort = number("proxy_port", 0);
    m_messageSizeLimit = number("allowed_msg_size", 0);
    m_messagesNumLimit = number("allowed_msgs_num", 0);
    m_proxyConnectionTimeOut = number("proxy_connection_time_out", 0);
    m_maxClientsNum = number("max_clients_num", 0);
    m_serverName = text("server_name");
    m_serverFullName = text("server_full_name");
    m_serverIp = text("server_ip_name");
    m_proxyName = text("proxy_name");
    m_proxyFullName = text("proxy_full_name");
    m_proxyIp = text("proxy_ip_name");
    m_extraCmdLine = text("extra_cmd_line");
    m_userExtraData = text("user_extra_data");
    m_proxyConfiguration = flag("proxy_configuration_on");
    m_httpConfiguration = flag("http_configuration_on");
    m_httpsConfiguration = flag("https_configuration_on");
    m_tcpTunnelConfiguration = flag("tcp_tunnel_configuration_on");
    m_lockStatus = number("shared_memory_lock_status", 1);
    m_httpSecondaryChannel = number("http_secondary_channel", 0);
    m_configurePath = text("configure_path");
    m_sectionName = text("http_section_name");
    m_acceptorName = text("http_acceptor_name");
    m_ndPort = number("http_nd_port", 0);
    m_dummyPort = number("http_dummy_port", 0);
    m_webServerName = text("web_server_name");
    m_httpPort = number("http_port", 0);
    m_httpsPort = number("https_port", 0);
    // For these three, -1 means not given, so an explicit 0 can be told apart from a missing key.
    m_fitfulReconnectionTimeout = number("fitful_reconnection_timeout", -1);
    m_fitfulBufferThreshold = number("fitful_buffer_threshold", -1);
    m_fitfulDisconnectionTimeout = number("fitful_disconnection_timeout", -1);
    m_aborativeClose = flag("aborative_close");
    m_guidIdentifier = text("guid_identifier");
    m_llServerIndex = number("ll_server_index", -1);
    m_useDefaultConfigurePath = flag("use_default_configuration_path") != 0;
    m_heartBeatTrials = number("vrt_heartbeat_trials", -1);
    m_heartBeatTimeout = number("vrt_heartbeat_timeout", -1);
    m_shememGlobal = flag("shared_memory_not_global") ? 0 : 1;
    m_clientNumber = number("ClientNumber", -1);
    // Unsigned, so that a large count wraps as a 32-bit product would.
    m_sharedMemSize = static_cast<unsigned int>(number("shared_memory_size_mb", 0)) * 1047552u;
  };
  try {
    fill();
  } catch (...) {  // out of memory in a look-up: fall back to an empty analyzer
    // Texts read before the failure point into the store deleted here; the second fill replaces
    // them all with NULL.
    delete_config(m_configStore);
    m_configStore = nullptr;
    std::memset(m_connectionString, 0, sizeof m_connectionString);
    fill();  // without a store every look-up is NULL and nothing throws
  }
}

// This side acts as the pattern, so the result can depend on the order of the operands. If only
// the right side sets a server name and all else agrees, the result is 1; with the operands
// swapped it is 0. Type and port are compared even when unset.
int CConduoCommandAnalyzer::operator==(const CConduoCommandAnalyzer &other) const {
  if (m_channelType != other.m_channelType || m_serverPort != other.m_serverPort) return 0;
  // A text this side does not set is not compared.
  auto matches = [](const char *mine, const char *theirs, bool ignoreCase) {
    if (!mine) return true;
    if (!theirs) return false;
    return (ignoreCase ? os_stricmp(mine, theirs) : std::strcmp(mine, theirs)) == 0;
  };
  return matches(m_userExtraData, other.m_userExtraData, false) &&
         matches(m_serverName, other.m_serverName, true) &&
         matches(m_serverFullName, other.m_serverFullName, true) &&
         matches(m_serverIp, other.m_serverIp, false) &&
         matches(m_extraCmdLine, other.m_extraCmdLine, false);
}

unsigned int CConduoCommandAnalyzer::GetChannelType() const { return m_channelType; }
int CConduoCommandAnalyzer::GetServerState() const { return m_serverState; }
int CConduoCommandAnalyzer::IsPrimaryServer() const { return m_serverState == 1; }
int CConduoCommandAnalyzer::IsPrimaryClient() const { return m_serverState == 2; }
// State 2 answers yes both here and in IsPrimaryClient, so the caller must know which end the
// string describes.
int CConduoCommandAnalyzer::IsSecondaryServer() const { return m_serverState == 2; }
int CConduoCommandAnalyzer::IsSecondaryClient() const { return m_serverState == 4; }
int CConduoCommandAnalyzer::GetServerPortNumber() const { return m_serverPort; }
int CConduoCommandAnalyzer::GetProxyPortNumber() const { return m_proxyPort; }
int CConduoCommandAnalyzer::GetMessageSizeLimit() const { return m_messageSizeLimit; }
int CConduoCommandAnalyzer::GetMessagesNumLimit() const { return m_messagesNumLimit; }
int CConduoCommandAnalyzer::GetProxyConnectionTimeOut() const { return m_proxyConnectionTimeOut; }
int CConduoCommandAnalyzer::GetMaxClientsNum() const { return m_maxClientsNum; }
char *CConduoCommandAnalyzer::GetServerName() const { return m_serverName; }
char *CConduoCommandAnalyzer::GetServerFullName() const { return m_serverFullName; }
char *CConduoCommandAnalyzer::GetServerIp() const { return m_serverIp; }
char *CConduoCommandAnalyzer::GetProxyName() const { return m_proxyName; }
char *CConduoCommandAnalyzer::GetProxyFullName() const { return m_proxyFullName; }
char *CConduoCommandAnalyzer::GetProxyIp() const { return m_proxyIp; }
char *CConduoCommandAnalyzer::GetExtraCmdLine() const { return m_extraCmdLine; }
char *CConduoCommandAnalyzer::GetUserExtraData() const { return m_userExtraData; }
// Returns the converted form, with blanks in place of the outer parentheses, not the string passed
// in. The pointer leads to the member array, so it is valid only as long as the object.
char *CConduoCommandAnalyzer::GetConnectionString() const { return const_cast<char *>(m_connectionString); }
int CConduoCommandAnalyzer::IsUnderProxyConfiguration() const { return m_proxyConfiguration; }
int CConduoCommandAnalyzer::IsUnderHttpConfiguration() const { return m_httpConfiguration; }
int CConduoCommandAnalyzer::IsUnderHttpsConfiguration() const { return m_httpsConfiguration; }
int CConduoCommandAnalyzer::IsUnderFakeHttpConfiguration() const { return m_tcpTunnelConfiguration; }
int CConduoCommandAnalyzer::GetLockStatus() const { return m_lockStatus; }
int CConduoCommandAnalyzer::IsHttpSecondaryChannel() const { return m_httpSecondaryChannel; }
char *CConduoCommandAnalyzer::GetConfigurePath() const { return m_configurePath; }
char *CConduoCommandAnalyzer::GetSectionName() const { return m_sectionName; }
char *CConduoCommandAnalyzer::GetAcceptorName() const { return m_acceptorName; }
int CConduoCommandAnalyzer::GetNDPort() const { return m_ndPort; }
int CConduoCommandAnalyzer::GetDummyPort() const { return m_dummyPort; }
char *CConduoCommandAnalyzer::GetWebServerName() const { return m_webServerName; }
int CConduoCommandAnalyzer::GetHttpPort() const { return m_httpPort; }
int CConduoCommandAnalyzer::GetHttpsPort() const { return m_httpsPort; }
int CConduoCommandAnalyzer::GetFitfulReconnectionTimeout() const { return m_fitfulReconnectionTimeout; }
int CConduoCommandAnalyzer::GetFitfulBufferThreshold() const { return m_fitfulBufferThreshold; }
int CConduoCommandAnalyzer::GetFitfulDisconnectionTimeout() const { return m_fitfulDisconnectionTimeout; }
int CConduoCommandAnalyzer::IsAborativeCloseOn() const { return m_aborativeClose; }
const char *CConduoCommandAnalyzer::GetGuidIdentifier() const { return m_guidIdentifier; }
int CConduoCommandAnalyzer::Get_LL_ServerIndex() const { return m_llServerIndex; }
bool CConduoCommandAnalyzer::UseDefaultConfigurePath() const { return m_useDefaultConfigurePath; }
int CConduoCommandAnalyzer::GetHeartBeatTrials() const { return m_heartBeatTrials; }
int CConduoCommandAnalyzer::GetHeartBeatTimeout() const { return m_heartBeatTimeout; }
int CConduoCommandAnalyzer::IsShememGlobal() const { return m_shememGlobal; }
int CConduoCommandAnalyzer::GetClientNumber() const { return m_clientNumber; }
// A configured count of 2 gives 2095104, while 4101 wraps round to 1043456.
unsigned int CConduoCommandAnalyzer::GetSharedMemSize() const { return m_sharedMemSize; }

// A client needs one non-empty text that can lead it to a server, or an index of 0 or more. The
// index defaults to -1, so a missing key does not pass. A port alone is not enough.
int CConduoCommandAnalyzer::IsConnectionStringForClientValid() const {
  if (is_set(m_serverName) || is_set(m_serverFullName) || is_set(m_serverIp) || is_set(m_extraCmdLine)) return 1;
  return m_llServerIndex >= 0 ? 1 : 0;
}

// No size is passed, so the caller must provide room for the longest result: three pieces of at
// most 1023 characters, two blanks and the terminator, 3072 bytes in all.
void CConduoCommandAnalyzer::GetServerInfoString(char *out) const {
  if (!out) return;
  std::size_t used = 0;
  auto add = [&](const char *label, const char *value) {
    if (!value) return;
    char piece[1024];  // a piece longer than this is cut
    std::snprintf(piece, sizeof piece, "%s%s", label, value);
    std::size_t n = std::strlen(piece);
    // The blank goes before each piece but the first, so none trails. Full name "a.b" and name "a"
    // give "server full name: a.b server name: a".
    if (used) out[used++] = ' ';
    std::memcpy(out + used, piece, n);
    used += n;
  };
  add("server IP: ", m_serverIp);
  add("server full name: ", m_serverFullName);
  add("server name: ", m_serverName);
  out[used] = '\0';
}
