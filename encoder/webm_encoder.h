// Hidden-tab WebM recorder.
//
// EncodeWebM opens a hidden tab, connects a second holder to its page
// endpoint and installs the binding "sendWebMChunk". The recorder task then
// hands every frame to a script in the page as a data URL; the script draws
// it on an off-screen canvas whose capture stream feeds the page's media
// recorder, and returns each recorded WebM piece through the binding as JSON
// {"data": base64, "done": bool}. Two side tasks carry the binding events to
// a decoder that passes the pieces on, in order, as the returned chunks.
//
// The recording starts with the first frame (its size is the canvas size)
// and ends when the frame queue closes, the context is cancelled, or setting
// up the script or sending a frame fails. With a script running, the page
// recorder is then stopped and its last piece awaited (5 s at most); the
// controller object is released and the tab closed (5 s at most each).
#pragma once

#include <memory>
#include <string>

#include "encoder/chan.h"
#include "language_server/browser/browserabstractions/vdp_client/vdp_client.h"

namespace encoder {

using vdpclient::Error;
using vdpclient::Holder;
using vdpclient::Result;

inline constexpr char kBindingName[] = "sendWebMChunk";
inline constexpr int kChunkIntervalMs = 1000;

// The screencast-frame shape of the protocol; only these members are set.
struct ScreencastFrameMetadata {
  double deviceWidth = 0;
  double deviceHeight = 0;
};
struct ScreencastFrame {
  std::string data;  // the image bytes
  ScreencastFrameMetadata metadata;
};

using FrameChan = Chan<ScreencastFrame>;
using ChunkChan = Chan<std::string>;
using PayloadChan = Chan<std::string>;

// A running recording: its chunks, and a signal closed once the recorder has
// run its closing steps (tab closed).
struct Recording {
  std::shared_ptr<ChunkChan> chunks;
  std::shared_ptr<Signal> finished;
};

Result<Recording> EncodeWebM(const Context& ctx, std::shared_ptr<Holder> vdpHolder,
                             const std::string& vdpEndpointURL, std::shared_ptr<FrameChan> frames);

// The browser address with its path replaced by "/devtools/page/<targetID>".
Result<std::string> BrowserWSToPageWS(const std::string& browserWSURL, const std::string& targetID);
Result<std::shared_ptr<Holder>> NewHolderForPage(const Context& ctx, const std::string& browserWSURL,
                                                 const std::string& targetID);

// "data:image/png;base64,..." for a PNG of more than 8 bytes, else image/jpeg.
std::string frameDataURL(std::string_view image);

// Side task: payloads of binding events named `bindingName` go to `payloadCh`
// until `kill`, the end of the stream, or a refused hand-over; then closes
// `payloadCh`.
void forwardBindingPayloads(std::stop_token kill, vdpclient::EventStream& bindingStream,
                            const std::string& bindingName, PayloadChan& payloadCh);

// Side task: decodes payloads into chunks on `outCh` until the message marked
// done, malformed JSON or base64, `kill`, or the end of `payloadCh`; then
// closes `outDoneCh` and `outCh`.
void decodeWebMChunks(std::stop_token kill, PayloadChan& payloadCh, ChunkChan& outCh,
                      Signal& outDoneCh);

// Renders and evaluates the page script; gives the controller's object id.
Result<std::string> initRecorderJS(const Context& ctx, Holder& hiddenVDP,
                                   const std::string& bindingName, int64_t width, int64_t height);

// Parses the page script template; false (with the parser's message) when it
// does not parse. Called once at program start.
bool parseRecorderScript(std::string* message);
// The page script for these parameters.
Result<std::string> renderRecorderScript(const std::string& bindingName, int chunkInterval,
                                         int64_t width, int64_t height);

}  // namespace encoder
