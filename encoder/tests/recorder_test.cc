// The recorder against a fake DevTools peer that plays both the browser
// endpoint and the hidden tab's page endpoint, and its side tasks alone.
#include <gtest/gtest.h>

#include <thread>

#include "encoder/webm_encoder.h"
#include "fake_peer.h"
#include "test_util.h"

namespace encoder {
namespace {

using fakepeer::PeerConn;
using vdpclient::json;

// Must agree with the targetId "TAB1" that handle() returns. The path is what tells traffic of the
// page connection from that of the browser connection.
const std::string kPagePath = "/devtools/page/TAB1";

// Builds just enough of a PNG for its size to be read: 8 bytes of signature, 4 of chunk length and
// the 4 letters IHDR. The explicit length 16 is needed because the literal contains zero bytes,
// which would otherwise end it early.
std::string png(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height follow in big-endian order, highest byte first: 320 becomes 00 00 01 40.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s + "rest";
}

ScreencastFrame frame(uint32_t w, uint32_t h) {
  return {png(w, h), {static_cast<double>(w), static_cast<double>(h)}};
}

// Ends when the channel is closed and empty. Each receive has its own 20-second limit, so a
// recorder that never closes its output fails the test instead of hanging it.
std::vector<std::string> drain(ChunkChan& ch) {
  std::vector<std::string> out;
  while (auto c = ch.recv(Context::WithTimeout(std::chrono::seconds(20)))) out.push_back(*c);
  return out;
}

// ---- side tasks --------------------------------------------------------

std::vector<std::string> decodeAll(const std::vector<std::string>& payloads, bool* doneClosed) {
  // Both channels have room for everything, because sending, decoding and reading all happen one
  // after another on this thread. With less room a send would wait for a reader that has not
  // started yet.
  PayloadChan payloadCh(payloads.size() + 1);
  for (const auto& p : payloads) payloadCh.send(p);
  payloadCh.close();
  ChunkChan outCh(payloads.size() + 1);
  Signal outDone;
  decodeWebMChunks({}, payloadCh, outCh, outDone);
  *doneClosed = outDone.wait(Context::WithTimeout(std::chrono::milliseconds(1)));
  // These receives have no time limit, so they rely on decodeWebMChunks having closed outCh before
  // it returned.
  std::vector<std::string> out;
  while (auto c = outCh.recv()) out.push_back(*c);
  return out;
}

// The payloads decode as QUJD to ABC, REVG to DEF and WFla to XYZ. Where a message should end the
// output, a valid one follows it, so decoding too far shows up as an extra chunk.
TEST(DecodeTest, ChunkRules) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"in order, ends at done",
       {R"({"data":"QUJD","done":false})", R"({"data":"REVG","done":true})", R"({"data":"WFla"})"},
       {"ABC", "DEF"}},
      {"done with empty data adds nothing", {R"({"data":"QUJD"})", R"({"data":"","done":true})", R"({"data":"REVG"})"}, {"ABC"}},
      {"done alone", {R"({"data":"QUJD"})", R"({"done":true})", R"({"data":"REVG"})"}, {"ABC"}},
      {"not JSON ends the output", {R"({"data":"QUJD"})", "sendWebMChunk(", R"({"data":"REVG"})"}, {"ABC"}},
      {"bad base64 ends the output", {R"({"data":"QUJD"})", R"({"data":"QUJ"})", R"({"data":"REVG"})"}, {"ABC"}},
      {"wrong type ends the output", {R"({"data":"QUJD"})", R"({"data":5})", R"({"data":"REVG"})"}, {"ABC"}},
      {"a JSON array is no message", {R"([1])", R"({"data":"QUJD"})"}, {}},
      {"end of payloads without done", {R"({"data":"QUJD"})", R"({"data":"REVG"})"}, {"ABC", "DEF"}},
  };
  for (const auto& c : cases) {
    bool doneClosed = false;
    EXPECT_EQ(decodeAll(c.payloads, &doneClosed), c.want) << c.name;
    // The signal must be raised however the decoding ended, after bad input as well as after done,
    // since a waiter cannot tell these cases apart beforehand.
    EXPECT_TRUE(doneClosed) << c.name;
  }
}

// ABC fills the only place in outCh, so the decoder blocks while handing over DEF. payloadCh stays
// open, which leaves the stop request as the one way out.
TEST(DecodeTest, KillEndsAWaitingHandOver) {
  PayloadChan payloadCh(4);
  payloadCh.send(R"({"data":"QUJD"})");
  payloadCh.send(R"({"data":"REVG"})");
  ChunkChan outCh(1);  // nobody reads: the second chunk waits
  Signal outDone;
  std::stop_source kill;
  std::thread t([&] { decodeWebMChunks(kill.get_token(), payloadCh, outCh, outDone); });
  // Still not done after 100 ms: the thread is really waiting, so the stop below is what ends it.
  EXPECT_FALSE(outDone.wait(Context::WithTimeout(std::chrono::milliseconds(100))));
  kill.request_stop();
  t.join();
  EXPECT_TRUE(outDone.wait(Context::WithTimeout(std::chrono::milliseconds(1))));
  // The chunk already queued survives the stop. The waiting DEF is dropped, and the channel is
  // closed after ABC.
  EXPECT_EQ(outCh.recv(), "ABC");
  EXPECT_EQ(outCh.recv(), std::nullopt);
}

// The stream is filled and ended before the call, so forwarding can run on this thread and return
// by itself. Events of another binding and events without a payload are skipped without ending the
// loop, and the end of the stream closes payloadCh.
TEST(ForwardTest, OnlyTheBindingsPayloads) {
  vdpclient::EventStream stream;
  stream.push({{"name", "otherBinding"}, {"payload", "x"}});
  stream.push({{"name", "sendWebMChunk"}, {"payload", "one"}});
  stream.push({{"name", "sendWebMChunk"}});  // no payload
  stream.push({{"name", "sendWebMChunk"}, {"payload", "two"}});
  stream.end(vdpclient::Error("connection closed"));
  PayloadChan payloadCh(8);
  forwardBindingPayloads({}, stream, "sendWebMChunk", payloadCh);
  EXPECT_EQ(payloadCh.recv(), "one");
  EXPECT_EQ(payloadCh.recv(), "two");
  EXPECT_EQ(payloadCh.recv(), std::nullopt);
  EXPECT_TRUE(payloadCh.closed());
}

// ---- the whole recorder against a fake peer -----------------------------

// What the fake browser and page do; every field can fail one step.
struct Script {
  // An empty text lets the step succeed. Any other text is sent back as the error message of that
  // step, with code -32000.
  std::string createError, activateError, enableError, bindingError, sendError;
  bool refusePage = false;
  // The objectId stands for the controller object in the page; later calls and the release must
  // name the same "CTRL".
  json evaluateReply = {{"result", {{"type", "object"}, {"objectId", "CTRL"}}}};
  // Binding events sent when stop is called.
  std::vector<json> onStop = {
      {{"name", "otherBinding"}, {"payload", R"({"data":"WFla"})"}},
      {{"name", "sendWebMChunk"}, {"payload", R"({"data":"QUJD","done":false})"}},
      {{"name", "sendWebMChunk"}, {"payload", R"({"data":"REVG","done":true})"}},
  };
};

class RecorderTest : public ::testing::Test {
 protected:
  // The handlers read script_ anew at each message or connection, so a test may change it between
  // calls. Failures during set-up must be in place before EncodeWebM runs.
  void start() {
    peer_ = std::make_unique<fakepeer::FakePeer>(
        [this](PeerConn& c, const json& msg) { handle(c, msg); },
        [this](const std::string& path) { return !script_.refusePage || path != kPagePath; });
    auto h = vdpclient::NewHolder(Context::Background(), {peer_->url(), nullptr});
    ASSERT_TRUE(h.ok()) << h.err.text();
    browser_ = h.value;
  }

  // Runs for messages of both connections and chooses by method name alone; methodsOn() later
  // sorts them by path.
  void handle(PeerConn& c, const json& msg) {
    const std::string method = msg.value("method", "");
    auto answer = [&](const std::string& err, json result) {
      if (err.empty()) c.reply(msg, std::move(result));
      else c.replyError(msg, -32000, err);
    };
    if (method == "Target.createTarget") return answer(script_.createError, {{"targetId", "TAB1"}});
    if (method == "Target.activateTarget") return answer(script_.activateError, json::object());
    if (method == "Runtime.enable") return answer(script_.enableError, json::object());
    if (method == "Runtime.addBinding") return answer(script_.bindingError, json::object());
    // Sent exactly as the script holds it, so a test can put exceptionDetails next to the result
    // or leave the objectId out.
    if (method == "Runtime.evaluate") return c.send({{"id", msg.at("id")}, {"result", script_.evaluateReply}});
    if (method == "Runtime.callFunctionOn") {
      const std::string fn = msg.at("params").value("functionDeclaration", "");
      // Stop is recognised by its exact source text. Its binding events go out before its own
      // reply, so the chunks are already on their way when the recorder learns that stop
      // succeeded. A sendError hits only the other calls, that is the frames.
      if (fn == "function() { this.stop(); }")
        for (const auto& e : script_.onStop) c.event("Runtime.bindingCalled", e);
      else if (!script_.sendError.empty())
        return answer(script_.sendError, {});
      return answer("", {{"result", {{"type", "undefined"}}}});
    }
    // Calls without a case of their own, such as Target.closeTarget and Runtime.releaseObject,
    // succeed with an empty result.
    answer("", json::object());
  }

  // Methods the peer received on one path.
  std::vector<std::string> methodsOn(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : peer_->received())
      if (r.path == path) out.push_back(r.msg.value("method", ""));
    return out;
  }
  // Collects from both connections in the order of arrival. A message of this method without
  // params makes at() throw.
  std::vector<json> paramsOf(const std::string& method) {
    std::vector<json> out;
    for (const auto& r : peer_->received())
      if (r.msg.value("method", "") == method) out.push_back(r.msg.at("params"));
    return out;
  }
  // The browser connection held by browser_ stays open, so one connection is the expected rest.
  // The close arrives on another thread, hence the polling for up to 200 times 10 ms, 2 seconds.
  void waitPageClosed() {
    for (int i = 0; i < 200 && peer_->openConnections() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer_->openConnections(), 1) << "page connection left open";
  }

  // Runs a recording of `frames`; gives its chunks once it has finished.
  std::vector<std::string> record(const std::vector<ScreencastFrame>& frames) {
    auto framesCh = std::make_shared<FrameChan>(10);
    auto rec = EncodeWebM(Context::Background(), browser_, peer_->url(), framesCh);
    EXPECT_TRUE(rec.ok()) << rec.err.text();
    if (!rec.ok()) return {};
    for (const auto& f : frames) framesCh->send(f);
    // Closing the queue is the sign that the recording is over; it leads the recorder to call stop
    // and collect the last chunks.
    framesCh->close();
    // Chunks are read to the end before waiting for the finish, because a recorder with a full
    // output queue waits for its reader.
    auto chunks = drain(*rec.value.chunks);
    EXPECT_TRUE(rec.value.finished->wait(Context::WithTimeout(std::chrono::seconds(20))));
    return chunks;
  }

  // Declared before peer_ and so destroyed after it: the peer's handlers use script_ as long as
  // the peer lives.
  Script script_;
  std::unique_ptr<fakepeer::FakePeer> peer_;
  std::shared_ptr<vdpclient::Holder> browser_;
  const std::string browserPath_ = "/devtools/browser/fake-browser";
};

TEST_F(RecorderTest, FramesBecomeCallsAndChunksComeBackInOrder) {
  start();
  testutil::CaptureStderr err;
  EXPECT_EQ(record({frame(320, 240), frame(640, 480), frame(320, 240)}),
            (std::vector<std::string>{"ABC", "DEF"}));
  EXPECT_EQ(methodsOn(browserPath_),
            (std::vector<std::string>{"Target.createTarget", "Target.activateTarget", "Target.closeTarget"}));
  // The four function calls are three frames and one stop. The controller is released only after
  // stop, as stop is called on it.
  EXPECT_EQ(methodsOn(kPagePath),
            (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding", "Runtime.evaluate",
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                      "Runtime.releaseObject"}));
  EXPECT_EQ(paramsOf("Runtime.addBinding")[0], json({{"name", "sendWebMChunk"}}));
  const json eval = paramsOf("Runtime.evaluate")[0];
  // The controller has to stay in the page and come back as a handle. By value there would be no
  // objectId to call addFrame and stop on.
  EXPECT_EQ(eval.at("returnByValue"), false);
  const std::string script = eval.at("expression");
  // The canvas keeps the first frame's size.
  for (const char* part : {"canvas.width = 320;", "canvas.height = 240;", "window['sendWebMChunk']",
                           "recorder.start(1000)", "'video/webm;codecs=vp9'", "captureStream(0)"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
  const auto calls = paramsOf("Runtime.callFunctionOn");
  // The second frame is sent whole at 640x480, though the canvas is 320x240: the recorder does not
  // scale or drop it on this side.
  EXPECT_EQ(calls[1], json({{"functionDeclaration", "function(dataURL) { this.addFrame(dataURL); }"},
                            {"objectId", "CTRL"},
                            {"arguments", {{{"value", frameDataURL(png(640, 480))}}}}}));
  EXPECT_EQ(calls[3], json({{"functionDeclaration", "function() { this.stop(); }"}, {"objectId", "CTRL"}}));
  EXPECT_EQ(paramsOf("Runtime.releaseObject")[0], json({{"objectId", "CTRL"}}));
  EXPECT_EQ(paramsOf("Target.closeTarget")[0], json({{"targetId", "TAB1"}}));
  waitPageClosed();
  EXPECT_EQ(err.text(), "");
}

// The canvas takes its size from the first frame, so without a frame there is nothing to build the
// script from. The binding is already in place by then, and the tab must still be closed.
TEST_F(RecorderTest, NoFrameEvaluatesNothingAndClosesTheTab) {
  start();
  EXPECT_EQ(record({}), std::vector<std::string>{});
  EXPECT_EQ(methodsOn(kPagePath), (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding"}));
  EXPECT_EQ(methodsOn(browserPath_).back(), "Target.closeTarget");
  waitPageClosed();
}

TEST_F(RecorderTest, SetUpFailuresAreWrappedAndCloseTheTab) {
  struct Case {
    const char* name;
    void (*set)(Script&);
    // Only the beginning is compared, because the text after a failed dial depends on the
    // connection error.
    const char* wantPrefix;
    bool tabMade;
  };
  const Case cases[] = {
      {"create", [](Script& s) { s.createError = "boom"; }, "create hidden tab: boom (code -32000)", false},
      {"page", [](Script& s) { s.refusePage = true; },
       "connect VDP to hidden tab: dial VDP WebSocket endpoint: ", true},
      {"enable", [](Script& s) { s.enableError = "boom"; }, "enable Runtime on hidden tab: boom (code -32000)", true},
      {"binding", [](Script& s) { s.bindingError = "boom"; }, "add runtime binding: boom (code -32000)", true},
  };
  for (const auto& c : cases) {
    // Starts from a script without failures, so that each row breaks exactly one step.
    script_ = Script{};
    c.set(script_);
    start();
    auto rec = EncodeWebM(Context::Background(), browser_, peer_->url(), std::make_shared<FrameChan>(10));
    ASSERT_FALSE(rec.ok()) << c.name;
    EXPECT_EQ(rec.err.text().rfind(c.wantPrefix, 0), 0u) << rec.err.text();
    const auto closes = paramsOf("Target.closeTarget");
    // When the creation itself fails there is no targetId, and no close may be sent. In the other
    // rows the tab exists and must be closed exactly once.
    EXPECT_EQ(closes.size(), c.tabMade ? 1u : 0u) << c.name;
    waitPageClosed();
    // The client goes before the peer it is connected to. The next row then counts messages and
    // connections from zero.
    browser_.reset();
    peer_.reset();
  }
}

TEST_F(RecorderTest, ActivateFailureOnlyWarns) {
  script_.activateError = "cannot activate";
  start();
  testutil::CaptureStderr err;
  EXPECT_EQ(record({frame(8, 8)}), (std::vector<std::string>{"ABC", "DEF"}));
  // The search starts at the bracket that ends the log prefix, so the changing part before it does
  // not matter.
  EXPECT_NE(err.text().find("] webm encoder: failed to activate target: cannot activate (code -32000)\n"),
            std::string::npos)
      << err.text();
}

TEST_F(RecorderTest, ScriptFailureTakesNoMoreFrames) {
  script_.evaluateReply = {{"result", {{"type", "object"}}},
                           {"exceptionDetails", {{"exception", {{"description", "ReferenceError: x"}}}}}};
  start();
  testutil::CaptureStderr err;
  // The test never closes this queue: the recorder has to close it itself once the script has
  // failed, or the send at the end would still succeed.
  auto framesCh = std::make_shared<FrameChan>(10);
  auto rec = EncodeWebM(Context::Background(), browser_, peer_->url(), framesCh);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(framesCh->send(frame(4, 4)));
  EXPECT_EQ(drain(*rec.value.chunks), std::vector<std::string>{});
  EXPECT_TRUE(rec.value.finished->wait(Context::WithTimeout(std::chrono::seconds(10))));
  // The sender is not left waiting on a queue nobody reads.
  EXPECT_FALSE(framesCh->send(frame(4, 4)));
  EXPECT_NE(err.text().find(
                "] webm recorder: failed to init JS recorder: recorder script exception: ReferenceError: x\n"),
            std::string::npos)
      << err.text();
  const auto page = methodsOn(kPagePath);
  EXPECT_EQ(std::count(page.begin(), page.end(), "Runtime.callFunctionOn"), 0);
  EXPECT_EQ(methodsOn(browserPath_).back(), "Target.closeTarget");
}

// The rows fix the order of the checks: exceptionDetails wins over a missing objectId. Without a
// description inside the exception the message says "unknown", even if a text such as "Uncaught"
// is present.
TEST_F(RecorderTest, InitRecorderJSReplies) {
  struct Case {
    json reply;
    const char* wantErr;
  };
  const Case cases[] = {
      {{{"result", {{"objectId", "C1"}}}}, ""},
      {{{"result", {{"type", "object"}}}}, "recorder script did not return controller object"},
      {{{"result", {{"type", "undefined"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}},
       "recorder script exception: unknown"},
      {{{"exceptionDetails", {{"exception", {{"type", "object"}}}}}}, "recorder script exception: unknown"},
  };
  start();
  // Connects straight to the page endpoint, so initRecorderJS runs without a tab, a binding or the
  // rest of the recorder.
  auto page = vdpclient::NewHolder(Context::Background(), {peer_->url(kPagePath), nullptr});
  ASSERT_TRUE(page.ok());
  for (const auto& c : cases) {
    script_.evaluateReply = c.reply;
    auto id = initRecorderJS(Context::Background(), *page.value, "b", 1, 1);
    EXPECT_EQ(id.err.text(), c.wantErr);
    if (id.ok()) {
      EXPECT_EQ(id.value, "C1");
    }
  }
  script_.evaluateReply = json();  // a reply without result
  // With the peer gone while the page client still exists, the call itself fails. That error
  // carries a different prefix from those of a script that ran and threw.
  peer_.reset();
  auto gone = initRecorderJS(Context::Background(), *page.value, "b", 1, 1);
  EXPECT_EQ(gone.err.text().rfind("evaluate recorder script: ", 0), 0u) << gone.err.text();
}

TEST_F(RecorderTest, SendFailureStopsAndStillDelivers) {
  script_.sendError = "page crashed";
  start();
  testutil::CaptureStderr err;
  // The first frame is refused, so the second is never sent. Stop is still called, and the chunks
  // it brings out are delivered.
  EXPECT_EQ(record({frame(8, 8), frame(8, 8)}), (std::vector<std::string>{"ABC", "DEF"}));
  EXPECT_NE(err.text().find("] webm recorder: failed to send frame: page crashed (code -32000)\n"),
            std::string::npos)
      << err.text();
  const auto calls = paramsOf("Runtime.callFunctionOn");
  ASSERT_EQ(calls.size(), 2u);  // the failed frame, then stop
  EXPECT_EQ(calls[1].at("functionDeclaration"), "function() { this.stop(); }");
}

TEST_F(RecorderTest, MissingLastChunkTimesOut) {
  // One chunk and no message marked done, so the recorder cannot know that the output is complete
  // and has to run into its time limit.
  script_.onStop = {{{"name", "sendWebMChunk"}, {"payload", R"({"data":"QUJD"})"}}};
  start();
  testutil::CaptureStderr err;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(record({frame(8, 8)}), std::vector<std::string>{"ABC"});
  // Checks that the recorder really waited, at least 4.9 seconds, rather than giving up at once.
  // The chunk that did arrive is kept.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4900));
  EXPECT_NE(err.text().find("] webm recorder: timeout waiting for final chunks\n"), std::string::npos)
      << err.text();
  EXPECT_EQ(methodsOn(browserPath_).back(), "Target.closeTarget");
}

}  // namespace
}  // namespace encoder
