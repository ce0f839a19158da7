// Hidden-tab WebM recorder: set-up of the tab, the recorder task, its two
// side tasks and the closing steps.
#include "encoder/webm_encoder.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <thread>

#include "encoder/base64.h"
#include "encoder/png_split.h"
#include "log/log.h"

namespace encoder {
namespace {

using vdpclient::json;
using namespace std::chrono_literals;

// Drives a script in a hidden tab that turns queued frames into WebM chunks. Set-up runs on the
// caller's thread, and its errors are returned; later failures are logged or simply end the chunk
// queue. A detached thread then sends the frames one by one, while two side threads carry the
// page's messages back through single-slot queues. Closing has a fixed order: stop the page
// recorder, wait for its last piece, end the side threads, close the tab, and raise the finished
// signal last.
constexpr auto kShutdownStep = 5s;

// What one run of the recorder holds.
struct RecorderRun {
  // Limits the waiting for frames and the calls that send them. The closing steps use their own
  // time limits instead.
  Context ctx;
  // The holders, queues and signal are shared, because the detached recorder may outlive the
  // caller's references.
  std::shared_ptr<Holder> vdpHolder;
  std::string hiddenTabID;
  std::shared_ptr<Holder> hiddenVDP;
  std::string bindingName;
  std::shared_ptr<vdpclient::EventStream> bindingStream;
  std::shared_ptr<FrameChan> frames;
  std::shared_ptr<ChunkChan> outCh;
  std::shared_ptr<Signal> finished;
};

// Takes a fresh time limit, so the tab can still be closed after the recording's context was
// cancelled. A failure is ignored.
void closeTarget(Holder& vdpHolder, const std::string& targetId) {
  vdpHolder.Client.Target.CloseTarget(Context::WithTimeout(kShutdownStep), targetId);
}

// Ends the side tasks, then closes the tab and the page connection.
void cleanupRecorder(std::stop_source& kill, std::jthread& forward, std::jthread& decode,
                     const RecorderRun& run) {
  // The stop request must come before the joins: it frees a side task that waits on the event
  // stream or on a full queue. The connection is closed after them, because the forwarder reads
  // from its stream.
  kill.request_stop();
  forward.join();
  decode.join();
  closeTarget(*run.vdpHolder, run.hiddenTabID);
  if (run.hiddenVDP) run.hiddenVDP->Close();
}

void runWebMRecorder(RecorderRun run) {
  std::stop_source kill;
  // With one slot here and one for the chunks, a slow chunk reader holds up the decoder and then
  // the forwarder, so data does not pile up in these queues.
  auto payloadCh = std::make_shared<PayloadChan>(1);
  auto outDoneCh = std::make_shared<Signal>();
  // Both tasks refer to locals of this function, so they must be joined before it returns;
  // cleanupRecorder does that.
  std::jthread forward([&run, &kill, payloadCh] {
    forwardBindingPayloads(kill.get_token(), *run.bindingStream, run.bindingName, *payloadCh);
  });
  std::jthread decode([&run, &kill, payloadCh, outDoneCh] {
    decodeWebMChunks(kill.get_token(), *payloadCh, *run.outCh, *outDoneCh);
  });

  // Stays empty until the script is running, which is how the closing part knows whether there is
  // anything to stop.
  std::string controllerID;
  bool firstFrame = true;
  while (auto frame = run.frames->recv(run.ctx)) {
    if (firstFrame) {
      // The sizes are fractional in the protocol and are cut to whole pixels, so 1279.6 becomes
      // 1279.
      auto id = initRecorderJS(run.ctx, *run.hiddenVDP, run.bindingName,
                               static_cast<int64_t>(frame->metadata.deviceWidth),
                               static_cast<int64_t>(frame->metadata.deviceHeight));
      if (!id.ok()) {
        elog::Errorf("webm recorder: failed to init JS recorder: %s", id.err.text());
        break;
      }
      controllerID = id.value;
    }
    // `this` is the controller, because the call is made on its object id. The reply is awaited
    // before the next frame is taken, which keeps the frames in order.
    auto sent = run.hiddenVDP->Client.Runtime.CallFunctionOn(
        run.ctx, "function(dataURL) { this.addFrame(dataURL); }", controllerID,
        json::array({{{"value", frameDataURL(frame->data)}}}));
    firstFrame = false;
    if (!sent.ok()) {
      elog::Warnf("webm recorder: failed to send frame: %s", sent.err.text());
      break;
    }
  }
  // No more frames are taken: the sender stops waiting for room.
  run.frames->close();

  if (!controllerID.empty()) {
    // run.ctx may already be cancelled, which is one of the ordinary ways for a recording to end,
    // so stop() gets its own 5 s.
    const Context stopCtx = Context::WithTimeout(kShutdownStep);
    auto stopped = run.hiddenVDP->Client.Runtime.CallFunctionOn(stopCtx, "function() { this.stop(); }",
                                                                controllerID);
    if (!stopped.ok()) elog::Warnf("webm recorder: failed to call stop(): %s", stopped.err.text());
    // The decoder must still be running here, so the side tasks are ended afterwards. It closes
    // this signal after the message marked done and also when it gives up, so a decoding failure
    // does not cost the full 5 s. If nobody takes the chunks, the time limit ends the wait and the
    // later stop request frees the blocked decoder.
    if (!outDoneCh->wait(Context::WithTimeout(kShutdownStep)))
      elog::Warnf("webm recorder: timeout waiting for final chunks");
    run.hiddenVDP->Client.Runtime.ReleaseObject(Context::WithTimeout(kShutdownStep), controllerID);
  }
  cleanupRecorder(kill, forward, decode, run);
  // Raised last, so whoever waits for it knows that the tab's closing has been attempted and the
  // side threads have ended.
  run.finished->close();
}

// For set-up errors after the tab exists. `hiddenVDP` is null when connecting to the page was
// itself the step that failed.
Error withCleanup(Holder& vdpHolder, const std::string& tabID, Holder* hiddenVDP, const Error& err,
                  const char* phrase) {
  if (hiddenVDP != nullptr) hiddenVDP->Close();
  closeTarget(vdpHolder, tabID);
  return err.wrap(phrase);
}

}  // namespace

Result<std::string> BrowserWSToPageWS(const std::string& browserWSURL, const std::string& targetID) {
  auto parsed = boost::urls::parse_uri_reference(browserWSURL);
  if (!parsed) return Error("parse \"" + browserWSURL + "\": " + parsed.error().message());
  boost::urls::url u(*parsed);
  u.set_path("/devtools/page/" + targetID);
  return std::string(u.buffer());
}

Result<std::shared_ptr<Holder>> NewHolderForPage(const Context& ctx, const std::string& browserWSURL,
                                                 const std::string& targetID) {
  auto url = BrowserWSToPageWS(browserWSURL, targetID);
  if (!url.ok()) return url.err;
  return vdpclient::NewHolder(ctx, {url.value, nullptr});
}

std::string frameDataURL(std::string_view image) {
  // Whatever is not a PNG is labelled JPEG without a look at its bytes, including an empty image
  // and a bare 8-byte signature.
  const char* mime = image.size() > kPngMagicSize && hasPNGMagic(image) ? "image/png" : "image/jpeg";
  return std::string("data:") + mime + ";base64," + base64Encode(image);
}

Result<Recording> EncodeWebM(const Context& ctx, std::shared_ptr<Holder> vdpHolder,
                             const std::string& vdpEndpointURL, std::shared_ptr<FrameChan> frames) {
  auto tab = vdpHolder->CreateHiddenTarget(ctx, "about:blank");
  if (!tab.ok()) return tab.err.wrap("create hidden tab");
  const std::string hiddenTabID = tab.value;

  // Not fatal: the recording goes on with a tab that could not be activated.
  if (Error e = vdpHolder->Client.Target.ActivateTarget(ctx, hiddenTabID))
    elog::Warnf("webm encoder: failed to activate target: %s", e.text());

  auto page = NewHolderForPage(ctx, vdpEndpointURL, hiddenTabID);
  if (!page.ok()) return withCleanup(*vdpHolder, hiddenTabID, nullptr, page.err, "connect VDP to hidden tab");
  auto hiddenVDP = page.value;

  if (Error e = hiddenVDP->Client.Runtime.Enable(ctx))
    return withCleanup(*vdpHolder, hiddenTabID, hiddenVDP.get(), e, "enable Runtime on hidden tab");
  if (Error e = hiddenVDP->Client.Runtime.AddBinding(ctx, kBindingName))
    return withCleanup(*vdpHolder, hiddenTabID, hiddenVDP.get(), e, "add runtime binding");
  // Subscribed before the recorder thread starts. The script that uses the binding is evaluated
  // there, so its first message cannot be missed.
  auto bindingStream = hiddenVDP->Client.Subscribe("Runtime.bindingCalled");
  if (!bindingStream.ok())
    return withCleanup(*vdpHolder, hiddenTabID, hiddenVDP.get(), bindingStream.err,
                       "subscribe to BindingCalled");

  // The caller and the recorder share both objects: the decoder closes `chunks`, the recorder
  // closes `finished`.
  Recording rec{std::make_shared<ChunkChan>(1), std::make_shared<Signal>()};
  RecorderRun run{ctx,         vdpHolder,           hiddenTabID, hiddenVDP,  kBindingName,
                  bindingStream.value, std::move(frames), rec.chunks, rec.finished};
  // Nobody joins this thread, so `finished` is how a caller learns that it is through.
  std::thread(runWebMRecorder, std::move(run)).detach();
  return rec;
}

void forwardBindingPayloads(std::stop_token kill, vdpclient::EventStream& bindingStream,
                            const std::string& bindingName, PayloadChan& payloadCh) {
  for (;;) {
    auto event = bindingStream.Recv(kill);
    if (!event.ok()) break;
    const json& e = event.value;
    // The type is tested first because value() throws on anything but an object.
    if (!e.is_object() || e.value("name", "") != bindingName) continue;
    auto payload = e.find("payload");
    // An event without a text payload is skipped, so the messages after it still get through.
    if (payload == e.end() || !payload->is_string()) continue;
    if (!payloadCh.send(payload->get<std::string>(), Context{kill, {}})) break;
  }
  // What is already queued is still delivered after the close, and then the decoder's loop ends.
  payloadCh.close();
}

namespace {

// One message of the page: data and done, both optional.
struct webmMessage {
  std::string Data;
  bool Done = false;
};

std::optional<webmMessage> parseWebMMessage(const std::string& payload) {
  // The last argument turns off exceptions: bad JSON gives a discarded value, tested next.
  const json j = json::parse(payload, nullptr, false);
  // A null document or null member counts as absent, while a wrong type makes the message
  // malformed. So {"data":null,"done":true} just ends the recording, and {"done":1} is rejected.
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  webmMessage m;
  if (j.is_null()) return m;
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_string()) return std::nullopt;
    m.Data = d->get<std::string>();
  }
  if (auto d = j.find("done"); d != j.end() && !d->is_null()) {
    if (!d->is_boolean()) return std::nullopt;
    m.Done = d->get<bool>();
  }
  return m;
}

}  // namespace

void decodeWebMChunks(std::stop_token kill, PayloadChan& payloadCh, ChunkChan& outCh,
                      Signal& outDoneCh) {
  const Context untilKill{kill, {}};
  while (auto payload = payloadCh.recv(untilKill)) {
    auto msg = parseWebMMessage(*payload);
    // A bad message ends decoding instead of being skipped, so the chunks already sent form a
    // beginning of the recording without gaps.
    if (!msg) break;
    // The data goes out before the done flag is looked at, since the last message may carry both.
    // A message without data produces no empty chunk.
    if (!msg->Data.empty()) {
      auto bytes = base64Decode(msg->Data);
      if (!bytes) break;
      if (!outCh.send(std::move(*bytes), untilKill)) break;
    }
    if (msg->Done) break;
  }
  // Reached from each way out of the loop, so neither the recorder nor the chunk reader is left
  // waiting. payloadCh stays open; a forwarder blocked on it is freed by the stop request in
  // cleanupRecorder.
  outDoneCh.close();
  outCh.close();
}

Result<std::string> initRecorderJS(const Context& ctx, Holder& hiddenVDP,
                                   const std::string& bindingName, int64_t width, int64_t height) {
  auto script = renderRecorderScript(bindingName, kChunkIntervalMs, width, height);
  if (!script.ok()) return script.err.wrap("render recorder script");
  auto reply = hiddenVDP.Client.Runtime.Evaluate(ctx, script.value, false);
  if (!reply.ok()) return reply.err.wrap("evaluate recorder script");
  const json& r = reply.value;
  // An exception thrown by the script arrives inside a successful reply, so reply.ok() does not
  // reveal it.
  if (auto details = r.find("exceptionDetails"); details != r.end()) {
    std::string description = "unknown";
    if (auto ex = details->find("exception"); ex != details->end() && ex->is_object()) {
      if (auto d = ex->find("description"); d != ex->end() && d->is_string()) description = d->get<std::string>();
    }
    return Error("recorder script exception: " + description);
  }
  if (auto result = r.find("result"); result != r.end() && result->is_object()) {
    // An empty id is refused too, because runWebMRecorder reads an empty controllerID as no
    // running script and would skip stop().
    if (auto id = result->find("objectId"); id != result->end() && id->is_string() &&
                                            !id->get<std::string>().empty())
      return id->get<std::string>();
  }
  return Error("recorder script did not return controller object");
}

}  // namespace encoder
