// DevTools RPC connection over Boost.Beast (kept to this file: it is slow to
// compile).
//
// One I/O thread runs the connection: a read loop that dispatches every
// incoming message, and a write queue that sends the commands of all callers
// one after another (Beast allows one read and one write in flight). Callers
// block on their own pending entry until the reply, the end of the
// connection, or their context.
#include "language_server/browser/browserabstractions/vdp_client/vdp_client.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vdpclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = net::generic::stream_protocol::socket;

namespace {

// Incoming messages may be large (replies holding page data).
constexpr size_t kReadMessageMax = 256u << 20;
// Limits how long close waits for the peer's part of the closing handshake.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

struct Endpoint {
  std::string host;
  std::string port;
  std::string target;
};

Result<Endpoint> parseEndpoint(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Error("parse " + text + ": " + u.error().message());
  if (u->scheme() != "ws") return Error("unsupported scheme \"" + std::string(u->scheme()) + "\"");
  Endpoint e;
  e.host = u->host();
  // An IPv6 literal comes with brackets, which the resolver does not take: "[::1]" becomes "::1".
  if (!e.host.empty() && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  e.port = u->has_port() ? std::string(u->port()) : "80";
  e.target = std::string(u->encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

std::string describe(const beast::error_code& ec) { return ec.message(); }

}  // namespace

// Owns the socket, the I/O thread and the tables of waiting callers and subscribers. Once the
// thread runs, the stream is touched only from handlers on it; other threads reach it through
// net::post. Handlers capture a bare this, so the thread must be joined before the object goes
// away.
class Conn {
 public:
  Conn() : ws_(ioc_) {}
  ~Conn() { shutdown(); }

  // Connects and performs the handshake synchronously on the calling thread, before the I/O thread
  // exists. On an early return running_ is still false, so the destructor has no thread to join.
  Error open(const Context& ctx, const Args& args) {
    auto ep = parseEndpoint(args.WebSocketURL);
    if (!ep.ok()) return ep.err;
    beast::error_code ec;
    if (args.Dialer) {
      auto fd = args.Dialer(ctx, args.WebSocketURL);
      if (!fd.ok()) return fd.err;
      // The generic socket must be told the family and protocol of a descriptor it adopts, and a
      // dialer may return any stream socket, so both are asked of the kernel.
      int family = AF_UNIX, protocol = 0;
      socklen_t len = sizeof family;
      getsockopt(fd.value, SOL_SOCKET, SO_DOMAIN, &family, &len);
      len = sizeof protocol;
      getsockopt(fd.value, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
      ws_.next_layer().assign(net::generic::stream_protocol(family, protocol), fd.value, ec);
      // Ownership passes to the stream only if assign succeeds, so a failed one leaves the
      // descriptor to be closed here.
      if (ec) {
        ::close(fd.value);
        return Error(describe(ec));
      }
    } else {
      net::ip::tcp::resolver resolver(ioc_);
      auto addrs = resolver.resolve(ep.value.host, ep.value.port, ec);
      if (ec) return Error(describe(ec));
      net::ip::tcp::socket tcp(ioc_);
      // Tries the resolved addresses in turn until one connects. The TCP socket then releases its
      // descriptor to the generic one, so that both dial paths share the code below.
      net::connect(tcp, addrs, ec);
      if (ec) return Error(describe(ec));
      if (ctx.done()) return ctx.err();
      const auto protocol = tcp.local_endpoint().protocol();
      ws_.next_layer().assign(net::generic::stream_protocol(protocol.family(), protocol.protocol()),
                              tcp.release(), ec);
      if (ec) return Error(describe(ec));
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      // Has to be set before the handshake, which is where the extension is negotiated.
      ws_.set_option(pmd);
      ws_.write_buffer_bytes(kWriteBufferSize);
      // Set only on this path. With a dialer it stays 0, which call takes as no limit.
      maxCommand_ = kWriteBufferSize;
    }
    ws_.read_message_max(kReadMessageMax);
    websocket::response_type res;
    ws_.handshake(res, ep.value.host + ":" + ep.value.port, ep.value.target, ec);
    if (ec) return Error(describe(ec));
    // Tells whether the server agreed, which may differ from what was offered.
    compressed_ = res[beast::http::field::sec_websocket_extensions].find("permessage-deflate") !=
                  beast::string_view::npos;
    ws_.text(true);
    running_ = true;
    io_ = std::thread([this] { ioc_.run(); });
    net::post(ioc_, [this] { readNext(); });
    return {};
  }

  // Registers a pending entry, queues the command and sleeps until the entry is done or ctx ends.
  // Must not run on the I/O thread, which has to stay free to deliver the reply.
  Result<json> call(const Context& ctx, const std::string& method, json params) {
    auto p = std::make_shared<Pending>();
    const int64_t id = nextId_++;
    // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw. The text is
    // shared because the write may outlive this call when ctx ends first.
    auto text = std::make_shared<std::string>(
        json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
    // Measures the whole serialized message, not just the params. Failing here leaves no pending
    // entry and queues nothing.
    if (maxCommand_ != 0 && text->size() > maxCommand_) {
      return Error("command " + method + " of " + std::to_string(text->size()) +
                   " bytes exceeds the write buffer of " + std::to_string(maxCommand_) + " bytes");
    }
    std::unique_lock lock(mu_);
    // Checked under the same lock as the insertion, so fail either sees the new entry or has
    // already set ended_; no caller can be left waiting on a dead connection.
    if (ended_) return endErr_;
    // Entered before the command is posted, so even an immediate reply finds it.
    pending_[id] = p;
    lock.unlock();
    net::post(ioc_, [this, text] {
      writes_.push_back(text);
      // A size of 1 means no write was in flight. With A being written, adding B makes it 2, and
      // the completion of A starts B.
      if (writes_.size() == 1) writeNext();
    });
    lock.lock();
    if (!waitUntil(p->cv, lock, ctx, [&] { return p->done; })) {
      // Not done under the lock means the entry is still in the map. After its removal, a late
      // reply finds no id and is dropped.
      pending_.erase(id);
      return ctx.err();
    }
    if (p->err) return p->err;
    return std::move(p->result);
  }

  Result<std::shared_ptr<EventStream>> subscribe(const std::string& event) {
    std::lock_guard lock(mu_);
    if (ended_) return endErr_;
    auto s = std::make_shared<EventStream>();
    subs_.emplace(event, s);
    return s;
  }

  // Runs the closing handshake, then stops the thread. Concurrent callers queue on closeMu_; the
  // later ones find running_ false and get the stored outcome of the first.
  Error close() {
    std::lock_guard once(closeMu_);
    if (!running_) return closeErr_;
    // Shared with the handler, so that a completion after the timeout still has a promise to set.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    net::post(ioc_, [this, done] {
      ws_.async_close(websocket::close_code::normal,
                      [done](beast::error_code ec) { done->set_value(ec); });
    });
    if (result.wait_for(kCloseTimeout) == std::future_status::ready) {
      if (auto ec = result.get(); ec) closeErr_ = Error(describe(ec));
    } else {
      closeErr_ = Error("close VDP WebSocket: timed out");
    }
    shutdown();
    return closeErr_;
  }

  bool healthy() {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  bool compressed() const { return compressed_; }

 private:
  struct Pending {
    std::condition_variable_any cv;
    bool done = false;
    json result;
    Error err;
  };

  // Stops the I/O thread after closing the socket, so that every handler runs.
  void shutdown() {
    // Makes a repeated call, or one after a failed open, do nothing.
    if (!running_) return;
    running_ = false;
    net::post(ioc_, [this] {
      beast::error_code ignored;
      ws_.next_layer().shutdown(net::socket_base::shutdown_both, ignored);
      ws_.next_layer().close(ignored);
    });
    // Without the work guard, run returns once the outstanding handlers are finished. The join
    // depends on the socket being closed above, which ends a pending read. Calling this from the
    // I/O thread would make it join itself.
    work_.reset();
    io_.join();
    // Releases callers that are still waiting. If the connection ended earlier, the first reason
    // is kept.
    fail(Error("connection closed"));
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        fail(Error(describe(ec)));
        return;
      }
      dispatch(beast::buffers_to_string(buf_.data()));
      // The buffer is reused, and without this the next message would be appended to the current
      // one.
      buf_.consume(buf_.size());
      readNext();
    });
  }

  void writeNext() {
    // The front element stays queued until completion, because async_write only refers to its
    // bytes.
    ws_.async_write(net::buffer(*writes_.front()), [this](beast::error_code ec, size_t) {
      if (ec) {
        writes_.clear();
        fail(Error(describe(ec)));
        return;
      }
      writes_.pop_front();
      if (!writes_.empty()) writeNext();
    });
  }

  // Routes one message: an integer id makes it a reply for one caller, otherwise a method name
  // makes it an event for the subscribers. Text that is not a JSON object is ignored.
  void dispatch(const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id->get<int64_t>());
      if (it == pending_.end()) return;
      auto p = it->second;
      pending_.erase(it);
      // An error member wins over a result. Code -32602 with message "No target" becomes "No
      // target (code -32602)", followed by the data if that is a string.
      if (auto e = msg.find("error"); e != msg.end()) {
        std::string text = e->value("message", std::string("unknown error"));
        if (e->contains("code")) text += " (code " + e->at("code").dump() + ")";
        if (e->contains("data") && e->at("data").is_string()) text += ": " + e->at("data").get<std::string>();
        p->err = Error(text);
      } else {
        p->result = msg.value("result", json::object());
      }
      p->done = true;
      p->cv.notify_all();
      return;
    }
    auto method = msg.find("method");
    if (method == msg.end() || !method->is_string()) return;
    json params = msg.value("params", json::object());
    // mu_ is held while push takes the stream's own lock. That order, connection before stream,
    // must be kept everywhere.
    std::lock_guard lock(mu_);
    auto [b, e] = subs_.equal_range(method->get<std::string>());
    for (auto it = b; it != e;) {
      if (auto s = it->second.lock()) {
        s->push(params);
        ++it;
      } else {
        // Streams dropped by their users are not unregistered at once; the next event of the same
        // name removes them here.
        it = subs_.erase(it);
      }
    }
  }

  // Ends the connection for everyone, once: later calls return early, so the first cause is the
  // one reported. Waiting callers and live streams are woken with it, and new calls or
  // subscriptions get it from endErr_.
  void fail(Error why) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    endErr_ = why;
    for (auto& [id, p] : pending_) {
      p->err = why;
      p->done = true;
      p->cv.notify_all();
    }
    pending_.clear();
    for (auto& [name, weak] : subs_)
      if (auto s = weak.lock()) s->end(why);
    subs_.clear();
  }

  // Declared before the guard and the stream, which use it and must be destroyed first.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  websocket::stream<Socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<std::string>> writes_;  // I/O thread only
  std::thread io_;
  bool running_ = false;
  bool compressed_ = false;
  size_t maxCommand_ = 0;
  std::atomic<int64_t> nextId_{1};

  // Guards the tables and the end state below, down to endErr_.
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  // Weak, so a subscription lasts only as long as its user holds the stream.
  std::multimap<std::string, std::weak_ptr<EventStream>> subs_;
  bool ended_ = false;
  Error endErr_;

  std::mutex closeMu_;
  Error closeErr_;
};

Result<json> EventStream::Recv(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const Context ctx{stop, {}};
  // The end also satisfies the wait, otherwise a reader of an empty stream would sleep on after
  // the connection is gone.
  if (!waitUntil(cv_, lock, ctx, [&] { return !events_.empty() || ended_; })) return ctx.err();
  // Queued events come before the end: with two queued when the connection drops, two calls still
  // succeed and the third returns the error.
  if (!events_.empty()) {
    json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  return why_;
}

// True means that Recv would not block, which includes a stream that ended with nothing queued.
bool EventStream::ready() {
  std::lock_guard lock(mu_);
  return !events_.empty() || ended_;
}

void EventStream::push(json params) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  events_.push_back(std::move(params));
  cv_.notify_all();
}

void EventStream::end(Error why) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  why_ = std::move(why);
  cv_.notify_all();
}

ProtocolClient::ProtocolClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

Result<json> ProtocolClient::Call(const Context& ctx, const std::string& method, json params) {
  return conn_->call(ctx, method, std::move(params));
}

Result<std::shared_ptr<EventStream>> ProtocolClient::Subscribe(const std::string& event) {
  return conn_->subscribe(event);
}

namespace {
Error onlyErr(const Result<json>& r) { return r.err; }
}  // namespace

Error ProtocolClient::TargetDomain::ActivateTarget(const Context& ctx, const std::string& targetId) {
  return onlyErr(c->Call(ctx, "Target.activateTarget", {{"targetId", targetId}}));
}

Error ProtocolClient::TargetDomain::CloseTarget(const Context& ctx, const std::string& targetId) {
  return onlyErr(c->Call(ctx, "Target.closeTarget", {{"targetId", targetId}}));
}

Error ProtocolClient::RuntimeDomain::Enable(const Context& ctx) {
  return onlyErr(c->Call(ctx, "Runtime.enable"));
}

Error ProtocolClient::RuntimeDomain::AddBinding(const Context& ctx, const std::string& name) {
  return onlyErr(c->Call(ctx, "Runtime.addBinding", {{"name", name}}));
}

Result<json> ProtocolClient::RuntimeDomain::Evaluate(const Context& ctx,
                                                     const std::string& expression,
                                                     bool returnByValue) {
  return c->Call(ctx, "Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", returnByValue}});
}

Result<json> ProtocolClient::RuntimeDomain::CallFunctionOn(const Context& ctx,
                                                           const std::string& functionDeclaration,
                                                           const std::string& objectId,
                                                           json arguments) {
  json params{{"functionDeclaration", functionDeclaration}, {"objectId", objectId}};
  // Left out altogether when empty, rather than sent as an empty list.
  if (!arguments.empty()) params["arguments"] = std::move(arguments);
  return c->Call(ctx, "Runtime.callFunctionOn", std::move(params));
}

Error ProtocolClient::RuntimeDomain::ReleaseObject(const Context& ctx, const std::string& objectId) {
  return onlyErr(c->Call(ctx, "Runtime.releaseObject", {{"objectId", objectId}}));
}

// Unset options are omitted from the request, while one set to false is still sent.
json createTargetArgsWithHidden::toJSON() const {
  json j{{"url", url}};
  if (background) j["background"] = *background;
  if (Hidden) j["hidden"] = *Hidden;
  return j;
}

// Both share one connection. Client has to be initialized first, as the move leaves the parameter
// empty.
Holder::Holder(std::shared_ptr<Conn> conn) : Client(conn), conn_(std::move(conn)) {}

Holder::~Holder() { Close(); }

Result<std::string> Holder::CreateHiddenTarget(const Context& ctx, const std::string& url) {
  const createTargetArgsWithHidden args{url, true, true};
  auto reply = Client.Call(ctx, "Target.createTarget", args.toJSON());
  if (!reply.ok()) return reply.err;
  auto id = reply.value.find("targetId");
  // A successful reply can still lack the id, which is reported as an error instead of an empty
  // string.
  if (id == reply.value.end() || !id->is_string()) return Error("Target.createTarget: no targetId in reply");
  return id->get<std::string>();
}

Error Holder::Close() {
  if (!conn_) return {};
  return conn_->close();
}

bool Holder::IsHealthy() const { return conn_ && conn_->healthy(); }

bool Holder::Compressed() const { return conn_ && conn_->compressed(); }

Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx, const Args& args) {
  auto conn = std::make_shared<Conn>();
  // Every dial failure, including one from a custom dialer, gets this prefix: "no route" becomes
  // "dial VDP WebSocket endpoint: no route".
  if (Error e = conn->open(ctx, args)) return e.wrap("dial VDP WebSocket endpoint");
  return std::make_shared<Holder>(std::move(conn));
}

}  // namespace vdpclient
