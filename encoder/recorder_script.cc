// The page script of the recorder, a template with the parameters
// BindingName, ChunkInterval, Width and Height.
//
// It evaluates to a controller {stop, addFrame}. Frames are drawn one after
// another through a promise chain; an image that fails to load is skipped so
// that later frames still run. Recorded pieces are read as data URLs in
// parallel, but sent through the binding strictly in the order they were
// recorded, each with the `done` flag taken when the piece arrived, so the
// last piece is never overtaken by an earlier one. stop waits for the frames
// queued so far and for the capture of the last one to reach the recorder.
// Frame times are the page's wall-clock times of drawing.
#include <kainjow/mustache.hpp>

#include "encoder/webm_encoder.h"

namespace encoder {
namespace {

constexpr char recorderScript[] = R"JS((function() {
  const canvas = document.createElement('canvas');
  canvas.width = {{{Width}}};
  canvas.height = {{{Height}}};
  const ctx2d = canvas.getContext('2d');
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const recorder = new MediaRecorder(stream, {mimeType: 'video/webm;codecs=vp9'});
  const send = (msg) => window['{{{BindingName}}}'](JSON.stringify(msg));
  let sending = Promise.resolve();
  recorder.ondataavailable = (event) => {
    const done = recorder.state === 'inactive';
    const read = new Promise((resolve) => {
      const reader = new FileReader();
      reader.onloadend = () => resolve(typeof reader.result === 'string' ? reader.result : '');
      reader.readAsDataURL(event.data);
    });
    sending = sending.then(() => read).then((url) => {
      send({data: url.split(',')[1], done: done});
    });
  };
  recorder.onstop = () => {
    stream.getTracks().forEach((t) => t.stop());
  };
  recorder.start({{{ChunkInterval}}});
  let chain = Promise.resolve();
  // The canvas is captured after the drawing task ends, and the media recorder
  // drops frames that crowd in faster than it encodes: each frame gets a short
  // pause before the next is drawn, and the last one a longer one before stop.
  const framePauseMs = 5;
  const captureSettleMs = 100;
  const settleCapture = () => new Promise((resolve) => setTimeout(resolve, captureSettleMs));
  const stop = () => {
    if (recorder.state === 'inactive') {
      return;
    }
    chain.then(settleCapture).then(() => {
      if (recorder.state !== 'inactive') {
        recorder.stop();
      }
    });
  };
  const addFrame = (dataURL) => {
    chain = chain.then(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        ctx2d.drawImage(img, 0, 0, canvas.width, canvas.height);
        track.requestFrame();
        setTimeout(resolve, framePauseMs);
      };
      img.onerror = () => resolve();
      img.src = dataURL;
    }));
  };
  return {stop, addFrame};
})())JS";

kainjow::mustache::mustache& recorderScriptTmpl() {
  static kainjow::mustache::mustache tmpl{std::string(recorderScript)};
  return tmpl;
}

}  // namespace

bool parseRecorderScript(std::string* message) {
  auto& tmpl = recorderScriptTmpl();
  if (!tmpl.is_valid() && message != nullptr) *message = tmpl.error_message();
  return tmpl.is_valid();
}

Result<std::string> renderRecorderScript(const std::string& bindingName, int chunkInterval,
                                         int64_t width, int64_t height) {
  kainjow::mustache::data params;
  params.set("BindingName", bindingName);
  params.set("ChunkInterval", std::to_string(chunkInterval));
  params.set("Width", std::to_string(width));
  params.set("Height", std::to_string(height));
  auto& tmpl = recorderScriptTmpl();
  if (!tmpl.is_valid()) return Error(tmpl.error_message());
  std::string text = tmpl.render(params);
  if (!tmpl.error_message().empty()) return Error(tmpl.error_message());
  return text;
}

}  // namespace encoder
