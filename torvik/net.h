// Network namespace side: the listening socket, connection limits,
// interfaces inside the jail and the outside pasta program.
#ifndef TORVIK_NET_H
#define TORVIK_NET_H

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "torvik.h"

namespace net {

// Non-blocking dual-stack listening socket on bindhost and port, or -1.
int getRecvSocket(const tvk_t* tvk);
// One accepted non-blocking connection, or -1.
int acceptConn(int listen_fd);
// False when the connection must be refused.
bool limitConns(tvk_t* tvk, int netfd);
std::string connToText(int fd, bool remote, struct sockaddr_in6* addr_or_null);
bool initParent(tvk_t* tvk, pid_t pid, int sock);
bool initChildPreSync(tvk_t* tvk, int sock);
bool initNsFromChild(tvk_t* tvk);
bool initNs(tvk_t* tvk);

}  // namespace net

#endif  // TORVIK_NET_H
