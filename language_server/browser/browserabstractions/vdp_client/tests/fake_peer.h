// A DevTools peer for tests: a WebSocket server on 127.0.0.1 with a port
// chosen by the kernel. Every connection is served on its own thread, which
// hands each received message to the test's handler; the handler answers
// through the connection (replies, events, or nothing).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fakepeer {

using json = nlohmann::json;

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual const std::string& path() const = 0;
  virtual void send(const json& msg) = 0;
  void reply(const json& msg, json result) { send({{"id", msg.at("id")}, {"result", std::move(result)}}); }
  void replyError(const json& msg, int code, const std::string& text) {
    send({{"id", msg.at("id")}, {"error", {{"code", code}, {"message", text}}}});
  }
  void event(const std::string& method, json params) {
    send({{"method", method}, {"params", std::move(params)}});
  }
};

struct Received {
  std::string path;
  json msg;
  size_t bytes = 0;
};

class FakePeer {
 public:
  using Handler = std::function<void(PeerConn&, const json& msg)>;
  // `accept` decides per request path whether the WebSocket upgrade is taken
  // (else the answer is 404).
  explicit FakePeer(Handler handler, std::function<bool(const std::string&)> accept = nullptr);
  ~FakePeer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/devtools/browser/fake-browser") const;
  // The handshake requests seen, as header text.
  std::vector<std::string> handshakes();
  std::vector<Received> received();
  // Methods received, in order.
  std::vector<std::string> methods();
  // Number of connections currently open.
  int openConnections();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::function<bool(const std::string&)> accept_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<std::string> handshakes_;
  std::vector<Received> received_;
  int open_ = 0;
};

}  // namespace fakepeer
