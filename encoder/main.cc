// encoder: PNG images on standard input -> one WebM (VP9) stream on standard
// output, recorded by a script in a hidden tab of a headless browser.
//
// Tasks and the queues between them:
//   splitter --pngCh(5)--> main --framesCh(10)--> recorder --webmChunks(1)--> writer
// Main closes framesCh at the end of input, waits for the writer (outDone)
// and for the recorder's closing steps, then closes its holder, cancels its
// context and kills a browser it started. Start-up failures end the process
// with status 1 and no message; afterwards the status is 0, also when
// standard output could not be written.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "encoder/png_split.h"
#include "encoder/vantor.h"
#include "encoder/webm_encoder.h"
#include "log/log.h"

namespace encoder {
namespace {

constexpr size_t kFramesCapacity = 10;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies every chunk to standard output; stops at the first failed write.
void writeChunksToStdout(ChunkChan& webmChunks, Signal& outDone) {
  while (auto chunk = webmChunks.recv()) {
    if (!writeAll(STDOUT_FILENO, *chunk)) break;
  }
  outDone.close();
}

[[noreturn]] void startupFailure(std::unique_ptr<VantorProcess>& vantorCmd) {
  if (vantorCmd) vantorCmd->kill();
  std::_Exit(1);
}

int run() {
  std::string message;
  if (!parseRecorderScript(&message)) {
    elog::Errorf("parse recorder script: %s", message);
    return 2;
  }
  // A closed standard output shows up as failed writes, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  const char* env = std::getenv("QOX_BROWSER_WS_URL");
  const std::string envURL = env == nullptr ? "" : env;
  std::string wsURL = envURL;
  std::unique_ptr<VantorProcess> vantorCmd;
  if (envURL.empty()) {
    auto launched = launchPrivateHeadlessVantor();
    if (!launched.ok()) startupFailure(vantorCmd);
    wsURL = launched.value.wsURL;
    vantorCmd = std::move(launched.value.process);
  }

  std::stop_source cancel;
  const Context ctx{cancel.get_token(), {}};
  auto vdpHolder = vdpclient::NewHolder(ctx, {wsURL, nullptr});
  if (!vdpHolder.ok()) startupFailure(vantorCmd);

  auto pngCh = splitPNGFrames(fdReader(STDIN_FILENO));
  auto framesCh = std::make_shared<FrameChan>(kFramesCapacity);
  auto recording = EncodeWebM(ctx, vdpHolder.value, wsURL, framesCh);
  if (!recording.ok()) startupFailure(vantorCmd);

  auto outDone = std::make_shared<Signal>();
  std::thread writer([chunks = recording.value.chunks, outDone] { writeChunksToStdout(*chunks, *outDone); });

  while (auto image = pngCh->recv()) {
    const auto dims = getPNGDimensions(*image);
    if (dims.err) continue;
    ScreencastFrame frame{std::move(*image),
                          {static_cast<double>(dims.width), static_cast<double>(dims.height)}};
    // Fails at once when the recorder has stopped taking frames: the rest of
    // the input is read and dropped.
    framesCh->send(std::move(frame));
  }
  framesCh->close();
  outDone->wait();
  writer.join();
  recording.value.finished->wait();

  // Final steps: close the holder, cancel the context, kill a started browser.
  vdpHolder.value->Close();
  cancel.request_stop();
  if (vantorCmd) vantorCmd->kill();
  return 0;
}

}  // namespace
}  // namespace encoder

int main() {
  elog::initFromEnvironment();
  const int status = encoder::run();
  // Tasks still running (none at a normal end) end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}
