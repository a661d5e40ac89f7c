// The two lookups that every socket channel shares: a client finding the
// IPv4 address of its server from a connection string, and a server
// publishing where it can be reached.
#pragma once

#include <netinet/in.h>

#include <conduo/command_analyzer.h>

#include "config/connection_string_builder.h"
#include "platform/sockets.h"

// "[description]" of the server the analyzer names (GetServerInfoString),
// cut to fit the 1024 characters of a client's infoText: the insert of its
// connect failures.
void describe_server(const CConduoCommandAnalyzer &analyzer, char (&infoText)[1024]);

// The trace lines of one client's lookups: "<source>(<line>) Unresolved
// server by ..." at level 5.
struct ServerLookupTraces {
  const char *source;  // "tcp_client", "udp_client"
  int nameLine;
  int fullNameLine;
  int ipLine;
};

// The server address of a connection string: server_name, else
// server_full_name (both looked up as host names), else server_ip_name
// (dotted text), with server_port. Every name that fails, or is absent, is
// traced by `tracer`. Returns 0; or -59928 when no name gave an address
// (the last error is the last lookup's), or -59983 for a port outside
// 0..65535 (last error 10049): the caller reports the code with its own
// insert.
int resolve_server_address(const CConduoCommandAnalyzer &analyzer, const void *tracer,
                           const ServerLookupTraces &traces, sockaddr_in *address);

// Binds a server's socket to `port` on all local interfaces: 0, or
// SOCKET_ERROR with the last error set (10022 for a port outside 0..65535,
// which is never bound truncated).
int bind_all_interfaces(SOCKET s, int port);

// Appends server_name, server_full_name, server_ip_name and the port that
// `bound` really has to a server's info string. 0, or the code to report
// right away (the last error is the failed call's): -59919 getsockname,
// -59920 gethostname, -59921 the host name lookup.
int append_server_address(CConnectionStringBuilder &info, SOCKET bound);
