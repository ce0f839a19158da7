/*
 * Drives the DevTools client over real loopback sockets, mostly against an in-process FakePeer
 * whose handler scripts the answers. A test opens a holder with NewHolder, issues calls or
 * subscriptions, and compares the results with what the peer recorded. Peers are declared before
 * holders, so a holder closes while its peer can still answer the closing handshake; the test of a
 * vanished peer breaks this order on purpose.
 */
#include "language_server/browser/browserabstractions/vdp_client/vdp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_peer.h"

namespace {

using vdpclient::Args;
using vdpclient::Context;
using vdpclient::json;
using vdpclient::NewHolder;

// A loopback port with nothing listening on it.
int closedPort() {
  // Binding with port zero lets the kernel pick a number; closing the socket without listening
  // leaves a port where a connect is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HolderTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kCallers = 50;
  // Only touched by the peer thread of the single connection, so it needs no lock.
  std::vector<json> held;
  fakepeer::FakePeer peer([&](fakepeer::PeerConn& c, const json& msg) {
    held.push_back(msg);
    // No reply goes out until all 50 requests are in, so the callers are all waiting at the same
    // time.
    if (held.size() < kCallers) return;
    // Answer in reverse order of arrival; each reply echoes its request.
    for (auto it = held.rbegin(); it != held.rend(); ++it) c.reply(*it, {{"echo", it->at("params")}});
  });
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok()) << h.err.text();
  EXPECT_TRUE(h.value->Compressed());
  std::vector<std::future<vdpclient::Result<json>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy is required: a deferred call would start only at its get, and the peer
    // would wait forever for the remaining requests.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return h.value->Client.Call(Context::WithTimeout(std::chrono::seconds(20)), "Test.echo",
                                  {{"n", i}});
    }));
  }
  for (int i = 0; i < kCallers; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.ok()) << r.err.text();
    // Caller i sent n = i and must get that n back. As replies come in reverse, matching them by
    // order instead of by id would fail here.
    EXPECT_EQ(r.value, json({{"echo", {{"n", i}}}}));
  }
  std::vector<int64_t> ids;
  for (const auto& r : peer.received()) ids.push_back(r.msg.at("id").get<int64_t>());
  std::sort(ids.begin(), ids.end());
  // After sorting, equal ids would be neighbours, so finding no equal pair proves them unique.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids repeat";
  EXPECT_EQ(h.value->Close().text(), "");
}

TEST(HolderTest, EventsReachEverySubscriberOfTheirName) {
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const json& msg) {
    // All events precede the reply on the wire and the client dispatches in order. Once Enable
    // returns, both subscribers therefore have their events queued, and the checks below need no
    // waiting.
    c.event("Other.event", {{"n", 0}});
    c.event("Runtime.bindingCalled", {{"name", "a"}, {"payload", "1"}});
    c.event("Runtime.bindingCalled", {{"name", "b"}, {"payload", "2"}});
    c.reply(msg, json::object());
  });
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok()) << h.err.text();
  auto s1 = h.value->Client.Subscribe("Runtime.bindingCalled");
  auto s2 = h.value->Client.Subscribe("Runtime.bindingCalled");
  ASSERT_TRUE(s1.ok() && s2.ok());
  ASSERT_TRUE(h.value->Client.Runtime.Enable(Context::Background()).text().empty());
  for (auto* s : {&s1.value, &s2.value}) {
    EXPECT_EQ((*s)->Recv().value, json({{"name", "a"}, {"payload", "1"}}));
    EXPECT_EQ((*s)->Recv().value, json({{"name", "b"}, {"payload", "2"}}));
    // False means that nothing is left and the stream has not ended, so Other.event was not
    // delivered here.
    EXPECT_FALSE((*s)->ready());
  }
  // The end of the connection ends the streams with an error.
  h.value->Close();
  EXPECT_FALSE(s1.value->Recv().ok());
}

TEST(HolderTest, ProtocolErrorBecomesErrorValue) {
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const json& msg) {
    c.replyError(msg, -32602, "No target with given id found");
  });
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok());
  const auto err = h.value->Client.Target.CloseTarget(Context::Background(), "nope");
  EXPECT_EQ(err.text(), "No target with given id found (code -32602)");
  // A refused command fails only its own call; the connection carries on.
  EXPECT_TRUE(h.value->IsHealthy());
}

TEST(HolderTest, OversizeCommandFailsLocallyAndSendsNothing) {
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const json& msg) { c.reply(msg, json::object()); });
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok());
  // The value alone fills the limit, so the JSON around it pushes the command over.
  const std::string big(vdpclient::kWriteBufferSize, 'x');
  auto r = h.value->Client.Call(Context::Background(), "Runtime.callFunctionOn", {{"v", big}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("exceeds the write buffer of 103809024 bytes"), std::string::npos)
      << r.err.text();
  // The connection is still usable, and the over-size command never went out.
  EXPECT_TRUE(h.value->Client.Call(Context::Background(), "Test.fits", {{"v", "small"}}).ok());
  EXPECT_EQ(peer.methods(), std::vector<std::string>{"Test.fits"});
}

TEST(HolderTest, CreateHiddenTargetSendsExactlyUrlBackgroundHidden) {
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const json& msg) {
    c.reply(msg, {{"targetId", "T1"}});
  });
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok());
  auto t = h.value->CreateHiddenTarget(Context::Background(), "about:blank");
  ASSERT_TRUE(t.ok()) << t.err.text();
  EXPECT_EQ(t.value, "T1");
  const auto got = peer.received();
  // One entry also shows that opening the holder sends no commands of its own.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg.at("method"), "Target.createTarget");
  EXPECT_EQ(got[0].msg.at("params"),
            json({{"url", "about:blank"}, {"background", true}, {"hidden", true}}));
  EXPECT_EQ(got[0].path, "/devtools/browser/fake-browser");
}

TEST(HolderTest, CallerContextEndsTheWait) {
  fakepeer::FakePeer peer(nullptr);  // never answers
  auto h = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(h.ok());
  auto r = h.value->Client.Call(Context::WithTimeout(std::chrono::milliseconds(100)), "Test.slow");
  EXPECT_EQ(r.err.text(), "context deadline exceeded");
  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] {
    return h.value->Client.Call(Context{cancel.get_token(), {}}, "Test.slow");
  });
  // Gives the call time to start waiting. A stop that came earlier would yield the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel.request_stop();
  EXPECT_EQ(pending.get().err.text(), "context canceled");
}

TEST(HolderTest, PeerGoneFailsWaitingCallers) {
  std::unique_ptr<fakepeer::FakePeer> peer;
  std::promise<void> arrived;
  // set_value may run only once. That holds because the later Test.after call is rejected locally
  // and never reaches the peer.
  peer = std::make_unique<fakepeer::FakePeer>([&](fakepeer::PeerConn&, const json&) { arrived.set_value(); });
  auto h = NewHolder(Context::Background(), Args{peer->url(), nullptr});
  ASSERT_TRUE(h.ok());
  auto pending = std::async(std::launch::async,
                            [&] { return h.value->Client.Call(Context::Background(), "Test.x"); });
  // Makes sure the command is in flight before the peer goes away, so the failure hits a waiting
  // caller and not a new one.
  arrived.get_future().wait();
  peer.reset();
  EXPECT_FALSE(pending.get().ok());
  EXPECT_FALSE(h.value->IsHealthy());
  EXPECT_FALSE(h.value->Client.Call(Context::Background(), "Test.after").ok());
}

TEST(HolderTest, FailedDialIsWrapped) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/devtools/browser/x";
  auto h = NewHolder(Context::Background(), Args{url, nullptr});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.err.text(), "dial VDP WebSocket endpoint: Connection refused");
  // The scheme is checked before any socket is opened, so nothing has to exist at this address.
  auto bad = NewHolder(Context::Background(), Args{"http://127.0.0.1:1/x", nullptr});
  EXPECT_EQ(bad.err.text(), "dial VDP WebSocket endpoint: unsupported scheme \"http\"");
}

TEST(HolderTest, DialerReplacesDefaultDial) {
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const json& msg) { c.reply(msg, json::object()); });
  std::string dialed;
  // The returned descriptor must already be connected; the client takes it over and closes it.
  Args args{peer.url(), [&](const Context&, const std::string& url) -> vdpclient::Result<int> {
              dialed = url;
              const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_port = htons(static_cast<uint16_t>(peer.port()));
              a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
              return fd;
            }};
  auto h = NewHolder(Context::Background(), args);
  ASSERT_TRUE(h.ok()) << h.err.text();
  EXPECT_EQ(dialed, peer.url());
  // Compression is offered only on the default dial path, so a custom dialer gets none even though
  // the peer supports it.
  EXPECT_FALSE(h.value->Compressed());
  EXPECT_TRUE(h.value->Client.Call(Context::Background(), "Test.x").ok());
  auto plain = NewHolder(Context::Background(), Args{peer.url(), nullptr});
  ASSERT_TRUE(plain.ok());
  // The peer records a handshake before answering it, so both are present once the two NewHolder
  // calls return. Index 0 is the dialer's connection, index 1 the default one.
  const auto heads = peer.handshakes();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].find("permessage-deflate"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("permessage-deflate"), std::string::npos) << heads[1];

  Args failing{peer.url(), [](const Context&, const std::string&) -> vdpclient::Result<int> {
                 return vdpclient::Error("no route");
               }};
  EXPECT_EQ(NewHolder(Context::Background(), failing).err.text(),
            "dial VDP WebSocket endpoint: no route");
}

}  // namespace
