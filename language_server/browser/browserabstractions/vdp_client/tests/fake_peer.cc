/*
 * Serves WebSocket connections for tests. The constructor binds a loopback port and starts the
 * accept thread, which hands each descriptor to a new thread running serve. That thread records
 * the handshake, may refuse the path, then stores each message before passing it to the handler,
 * so a test that has seen a reply also finds its request recorded. mu_ guards the state shared by
 * these threads; getters copy under it, and the handler runs without it.
 */
#include "fake_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>

namespace fakepeer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Refers to the stream on serve's stack, so a handler must not keep it after the connection ends.
class Conn : public PeerConn {
 public:
  Conn(websocket::stream<net::ip::tcp::socket>& ws, std::string path) : ws_(ws), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  // Blocks until written. A write error stays in the local ec and the handler is not told.
  void send(const json& msg) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(msg.dump()), ec);
  }

 private:
  websocket::stream<net::ip::tcp::socket>& ws_;
  std::string path_;
};

}  // namespace

FakePeer::FakePeer(Handler handler, std::function<bool(const std::string&)> accept)
    : handler_(std::move(handler)), accept_(std::move(accept)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  // sin_port was left at zero for bind, so the port actually assigned has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the rest, because conns_ and fds_ can no longer grow afterwards and conns_ can
  // be walked without the lock.
  acceptor_.join();
  ::close(listenFd_);
  {
    // Released before the joins below: serve takes mu_ on its way out and would otherwise
    // deadlock.
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
}

std::string FakePeer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakePeer::handshakes() {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::vector<Received> FakePeer::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakePeer::methods() {
  std::vector<std::string> out;
  for (const auto& r : received()) out.push_back(r.msg.value("method", ""));
  return out;
}

int FakePeer::openConnections() {
  std::lock_guard lock(mu_);
  return open_;
}

void FakePeer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the thread is stored, so serve cannot reach its cleanup before its descriptor and
    // count are entered.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    ++open_;
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakePeer::serve(int fd) {
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().assign(net::ip::tcp::v4(), fd, ec);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(ws.next_layer(), buf, req, ec);
  const std::string path(req.target());
  if (!ec) {
    std::ostringstream head;
    head << req.base();
    std::lock_guard lock(mu_);
    handshakes_.push_back(head.str());
  }
  if (!ec && accept_ && !accept_(path)) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "no such target";
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    // Marks the refused connection as ended, which skips the upgrade and the message loop but
    // still runs the cleanup.
    ec = http::error::end_of_stream;
  }
  if (!ec) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws.set_option(pmd);
    ws.read_message_max(256u << 20);
    ws.accept(req, ec);
  }
  Conn conn(ws, path);
  while (!ec) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    if (ec) break;
    const std::string text = beast::buffers_to_string(msg.data());
    json j = json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mu_);
      received_.push_back({path, j, text.size()});
    }
    if (handler_) handler_(conn, j);
  }
  // The socket object closes the descriptor; keep the shutdown list valid.
  std::lock_guard lock(mu_);
  for (auto& f : fds_)
    if (f == fd) f = -1;
  --open_;
}

}  // namespace fakepeer
