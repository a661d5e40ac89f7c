/*
 * conduo connection strings, analyzed.
 *
 * A connection string is a run of items such as
 *   (-server_type=8)(-server_port=5000)(-proxy_configuration_on)
 * each a key with a value, or a bare flag, in parentheses. A whole connection
 * string can travel as the value of extra_cmd_line with its parentheses
 * written as square brackets.
 *
 * CConduoCommandAnalyzer reads one string into typed settings. Its getters
 * answer what the string said, or the default of the setting. Texts returned
 * by the getters belong to the analyzer and stay valid while it lives. An
 * analyzer never throws; strings longer than 1023 characters are cut before
 * the item that the cut would split.
 */
#ifndef CONDUO_COMMAND_ANALYZER_H
#define CONDUO_COMMAND_ANALYZER_H

#ifndef __cplusplus
#error "conduo/command_analyzer.h is a C++ header"
#endif

#ifndef CONDUO_API
#define CONDUO_API __attribute__((visibility("default")))
#endif

struct config_store;

class CONDUO_API CConduoCommandAnalyzer {
 public:
  // NULL or "" gives an analyzer that answers every default.
  explicit CConduoCommandAnalyzer(const char *connectionString);
  // Copies get a store of their own: either may be destroyed first.
  CConduoCommandAnalyzer(const CConduoCommandAnalyzer &other);
  ~CConduoCommandAnalyzer();
  CConduoCommandAnalyzer &operator=(const CConduoCommandAnalyzer &other);

  // 1 when server_type and server_port agree and every text item that this
  // side sets (user_extra_data, server_name, server_full_name,
  // server_ip_name, extra_cmd_line) is set alike on the other; names compare
  // without case. One-sided: a text this side lacks is not compared.
  int operator==(const CConduoCommandAnalyzer &other) const;

  unsigned int GetChannelType() const;  // server_type, default 4294967295
  int GetServerState() const;           // 1 primary server, 2 primary client or secondary server, 4 secondary client
  int IsPrimaryServer() const;
  int IsPrimaryClient() const;
  int IsSecondaryServer() const;
  int IsSecondaryClient() const;
  int GetServerPortNumber() const;
  int GetProxyPortNumber() const;
  int GetMessageSizeLimit() const;
  int GetMessagesNumLimit() const;
  int GetProxyConnectionTimeOut() const;
  int GetMaxClientsNum() const;
  char *GetServerName() const;
  char *GetServerFullName() const;
  char *GetServerIp() const;
  char *GetProxyName() const;
  char *GetProxyFullName() const;
  char *GetProxyIp() const;
  char *GetExtraCmdLine() const;
  char *GetUserExtraData() const;
  // The string as the configuration store was given it (command-line style).
  char *GetConnectionString() const;
  int IsUnderProxyConfiguration() const;
  int IsUnderHttpConfiguration() const;
  int IsUnderHttpsConfiguration() const;
  int IsUnderFakeHttpConfiguration() const;
  int GetLockStatus() const;
  int IsHttpSecondaryChannel() const;
  char *GetConfigurePath() const;
  char *GetSectionName() const;
  char *GetAcceptorName() const;
  int GetNDPort() const;
  int GetDummyPort() const;
  char *GetWebServerName() const;
  int GetHttpPort() const;
  int GetHttpsPort() const;
  int GetFitfulReconnectionTimeout() const;
  int GetFitfulBufferThreshold() const;
  int GetFitfulDisconnectionTimeout() const;
  int IsAborativeCloseOn() const;
  const char *GetGuidIdentifier() const;
  int Get_LL_ServerIndex() const;
  bool UseDefaultConfigurePath() const;
  int GetHeartBeatTrials() const;
  int GetHeartBeatTimeout() const;
  int IsShememGlobal() const;
  int GetClientNumber() const;
  unsigned int GetSharedMemSize() const;  // shared_memory_size_mb x 1047552, in 32 bits

  // 1 when a client can be opened: a server name, full name, IP name or
  // extra command line, or a link-list server index of 0 or more.
  int IsConnectionStringForClientValid() const;
  // "server IP: ..., server full name: ..., server name: ..." for the names
  // that are set, one blank apart. `out` needs room for 3 x 1023 + 3 bytes.
  void GetServerInfoString(char *out) const;

 private:
  void ConvertStringToCmdLineStyle(const char *connectionString);
  void AddCmdLineToConfigObject();
  void InitializeObjectInfo();

  unsigned int m_channelType;
  int m_serverState;
  int m_serverPort;
  int m_proxyPort;
  int m_messageSizeLimit;
  int m_messagesNumLimit;
  int m_proxyConnectionTimeOut;
  int m_maxClientsNum;
  char *m_serverName;
  char *m_serverFullName;
  char *m_serverIp;
  char *m_proxyName;
  char *m_proxyFullName;
  char *m_proxyIp;
  char *m_extraCmdLine;
  char *m_userExtraData;
  char m_connectionString[1024];
  struct config_store *m_configStore;
  int m_proxyConfiguration;
  int m_httpConfiguration;
  int m_httpsConfiguration;
  int m_tcpTunnelConfiguration;
  int m_lockStatus;
  int m_httpSecondaryChannel;
  char *m_configurePath;
  char *m_sectionName;
  char *m_acceptorName;
  int m_ndPort;
  int m_dummyPort;
  char *m_webServerName;
  int m_httpPort;
  int m_httpsPort;
  int m_fitfulReconnectionTimeout;
  int m_fitfulBufferThreshold;
  int m_fitfulDisconnectionTimeout;
  int m_aborativeClose;
  char *m_guidIdentifier;
  int m_llServerIndex;
  bool m_useDefaultConfigurePath;
  int m_heartBeatTrials;
  int m_heartBeatTimeout;
  int m_shememGlobal;
  int m_clientNumber;
  unsigned int m_sharedMemSize;
};

#endif /* CONDUO_COMMAND_ANALYZER_H */
