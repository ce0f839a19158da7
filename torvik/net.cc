// Network namespace side: the listening socket and accepting connections;
// minimal bodies for the rest until the namespace side is built.
#include "net.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logs.h"
#include "util.h"

namespace net {

int getRecvSocket(const tvk_t* tvk) {
	std::string host = tvk->cfg.bindhost();
	struct in_addr addr4;
	if (inet_pton(AF_INET, host.c_str(), &addr4) == 1) {
		host = "::ffff:" + host;
	}
	struct sockaddr_in6 addr = {};
	addr.sin6_family = AF_INET6;
	addr.sin6_port = htons(tvk->cfg.port());
	if (inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr) != 1) {
		LOG_E("Couldn't parse the bindhost address %s", util::StrQuote(host).c_str());
		return -1;
	}

	int sockfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
	if (sockfd == -1) {
		PLOG_E("socket(AF_INET6)");
		return -1;
	}
	int off = 0;
	int on = 1;
	if (setsockopt(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1 ||
	    setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
		PLOG_E("setsockopt(%d)", sockfd);
		close(sockfd);
		return -1;
	}
	if (bind(sockfd, (struct sockaddr*)&addr, sizeof(addr)) == -1) {
		PLOG_E("bind(host:[%s], port:%u)", host.c_str(), tvk->cfg.port());
		close(sockfd);
		return -1;
	}
	if (listen(sockfd, SOMAXCONN) == -1) {
		PLOG_E("listen(%d)", SOMAXCONN);
		close(sockfd);
		return -1;
	}
	LOG_I("Listening on [%s]:%u", host.c_str(), tvk->cfg.port());
	return sockfd;
}

int acceptConn(int listen_fd) {
	int connfd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (connfd == -1) {
		PLOG_W("accept(%d)", listen_fd);
	}
	return connfd;
}

bool limitConns(tvk_t*, int) {
	return true;
}

std::string connToText(int, bool, struct sockaddr_in6*) {
	return "[unknown]";
}

bool initParent(tvk_t*, pid_t, int) {
	return true;
}

bool initChildPreSync(tvk_t*, int) {
	return true;
}

bool initNsFromChild(tvk_t*) {
	return true;
}

bool initNs(tvk_t* tvk) {
	return initNsFromChild(tvk);
}

}  // namespace net
