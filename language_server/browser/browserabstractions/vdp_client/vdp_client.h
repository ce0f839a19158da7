// DevTools client holder: one WebSocket connection to a DevTools endpoint (the
// browser's, or one page's) carrying JSON commands, replies and events.
//
// Commands may be sent from several tasks at once. Each goes out as one text
// message {"id", "method", "params"} with an id unique on the connection; a
// reader task matches every reply to its caller by id and hands every event
// to the streams subscribed to its method name. When the connection ends,
// waiting callers and subscribed streams get the error that ended it.
//
// With the default dial the handshake offers per-message compression and the
// write buffer is 99 MiB, which is also the largest command that can be sent:
// a larger one fails here and nothing goes out. A custom Dialer replaces the
// whole default (no compression offered, no size cap).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "language_server/browser/browserabstractions/vdp_client/context.h"
#include "language_server/browser/browserabstractions/vdp_client/error.h"

namespace vdpclient {

using json = nlohmann::json;

// Write buffer of the default dial, and so the largest command it can send.
inline constexpr size_t kWriteBufferSize = 103809024;

// Gives a connected stream socket for the address; the holder owns it after.
using Dialer = std::function<Result<int>(const Context&, const std::string& url)>;

struct Args {
  std::string WebSocketURL;
  ::vdpclient::Dialer Dialer;
};

class Conn;

// Events of one method name, in arrival order. The connection never blocks
// on a slow reader: events queue here until taken.
class EventStream {
 public:
  // The next event's params; an error once the connection ended (after the
  // queued events) or when `stop` is requested first.
  Result<json> Recv(std::stop_token stop = {});
  // Whether an event is queued or the stream has ended.
  bool ready();

  void push(json params);
  void end(Error why);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<json> events_;
  bool ended_ = false;
  Error why_;
};

// The protocol client: raw commands and events plus the command groups of the
// domains this program uses.
class ProtocolClient {
 public:
  explicit ProtocolClient(std::shared_ptr<Conn> conn);

  // Sends `method` and waits for its reply under `ctx`; a protocol error in
  // the reply is an error value "<message> (code <n>)".
  Result<json> Call(const Context& ctx, const std::string& method, json params = json::object());
  Result<std::shared_ptr<EventStream>> Subscribe(const std::string& event);

  struct TargetDomain {
    ProtocolClient* c;
    Error ActivateTarget(const Context& ctx, const std::string& targetId);
    Error CloseTarget(const Context& ctx, const std::string& targetId);
  } Target{this};

  struct RuntimeDomain {
    ProtocolClient* c;
    Error Enable(const Context& ctx);
    Error AddBinding(const Context& ctx, const std::string& name);
    Result<json> Evaluate(const Context& ctx, const std::string& expression, bool returnByValue);
    Result<json> CallFunctionOn(const Context& ctx, const std::string& functionDeclaration,
                                const std::string& objectId, json arguments = json::array());
    Error ReleaseObject(const Context& ctx, const std::string& objectId);
  } Runtime{this};

 private:
  std::shared_ptr<Conn> conn_;
};

class Holder {
 public:
  explicit Holder(std::shared_ptr<Conn> conn);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Target.createTarget with {"url", "background": true, "hidden": true};
  // gives the new target's id.
  Result<std::string> CreateHiddenTarget(const Context& ctx, const std::string& url);
  // Ends the connection; gives the close's error. Later calls do nothing.
  Error Close();
  // Whether the connection is still up.
  bool IsHealthy() const;
  // Whether the peer accepted per-message compression.
  bool Compressed() const;

  ProtocolClient Client;

 private:
  std::shared_ptr<Conn> conn_;
};

// Dials `args.WebSocketURL` under `ctx`; failures read
// "dial VDP WebSocket endpoint: <cause>".
Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx, const Args& args);

// The parameters of Target.createTarget as this program sends them.
struct createTargetArgsWithHidden {
  std::string url;
  std::optional<bool> background;
  std::optional<bool> Hidden;
  json toJSON() const;
};

}  // namespace vdpclient
