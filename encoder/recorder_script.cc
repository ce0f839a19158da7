// The page script of the recorder, a template with the parameters
// BindingName, ChunkInterval, Width and Height.
//
// It evaluates to a controller {stop, addFrame}. Frames are drawn one after
// another through a promise chain; an image that fails to load is skipped so
// that later frames still run. Recorded pieces are read as data URLs in
// parallel, but sent through the binding strictly in the order they were
// recorded, so the last piece is never overtaken by an earlier one; `done`
// is set on the last piece only (the one just before the stop event).
//
// The media recorder drops frames that queue up in its encoder (while it sets
// the encoder up on the first frame, or when frames come faster than it
// encodes), and frames still queued when it stops are lost. The script counts
// the frames written in the WebM pieces (asking for pieces while it waits),
// keeps the frames drawn but not yet written to a few, and stops the recorder
// only once every drawn frame is written.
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
  // Frames the recorder has written so far: one block element per frame in
  // the WebM it hands out. Segment and cluster elements are entered; every
  // other element is skipped, also across pieces.
  let counting = Promise.resolve();
  let written = 0;
  let pending = new Uint8Array(0);
  let skip = 0;
  const readVint = (b, at, isId) => {
    if (at >= b.length) {
      return null;
    }
    let len = 1;
    while (len <= 8 && (b[at] & (0x100 >> len)) === 0) {
      len++;
    }
    if (len > 8 || at + len > b.length) {
      return null;
    }
    const mask = (0x100 >> len) - 1;
    let value = isId ? b[at] : b[at] & mask;
    let unknown = (b[at] & mask) === mask;
    for (let i = 1; i < len; i++) {
      value = value * 256 + b[at + i];
      unknown = unknown && b[at + i] === 0xff;
    }
    return {value, len, unknown: !isId && unknown};
  };
  const countBlocks = (bytes) => {
    const b = new Uint8Array(pending.length + bytes.length);
    b.set(pending);
    b.set(bytes, pending.length);
    let at = 0;
    for (;;) {
      if (skip > 0) {
        const n = Math.min(skip, b.length - at);
        skip -= n;
        at += n;
        if (skip > 0) {
          break;
        }
      }
      const id = readVint(b, at, true);
      const size = id && readVint(b, at + id.len, false);
      if (!size) {
        break;
      }
      at += id.len + size.len;
      if (id.value === 0xA3 || id.value === 0xA0) {
        written++;
      }
      if (id.value !== 0x18538067 && id.value !== 0x1F43B675 && !size.unknown) {
        skip = size.value;
      }
    }
    pending = b.slice(at);
  };
  // A piece that comes after stop() was called is the last one only when no
  // other piece follows it before the stop event (pieces requested earlier
  // may still be on their way).
  let pieces = 0;
  let stopped = null;
  const stopEvent = new Promise((resolve) => {
    stopped = resolve;
  });
  recorder.ondataavailable = (event) => {
    const index = ++pieces;
    const done = recorder.state === 'inactive' ? stopEvent.then(() => index === pieces)
                                               : Promise.resolve(false);
    counting = counting.then(() => event.data.arrayBuffer()).then((buf) => {
      countBlocks(new Uint8Array(buf));
    }, () => {});
    const read = new Promise((resolve) => {
      const reader = new FileReader();
      reader.onloadend = () => resolve(typeof reader.result === 'string' ? reader.result : '');
      reader.readAsDataURL(event.data);
    });
    sending = sending.then(() => Promise.all([read, done])).then(([url, last]) => {
      send({data: url.split(',')[1], done: last});
    });
  };
  recorder.onstop = () => {
    stream.getTracks().forEach((t) => t.stop());
    stopped();
  };
  recorder.start({{{ChunkInterval}}});
  // Frames drawn but not yet written are bounded, well below the number the
  // recorder queues before it drops some; a wait that runs out takes the
  // missing frames as lost.
  const maxUnwritten = 6;
  // Frames captured too close together are dropped: a short pause after each.
  const framePauseMs = 5;
  const pollMs = 5;
  const writeWaitMs = 1500;
  let drawn = 0;
  const untilWritten = (count) => new Promise((resolve) => {
    const deadline = Date.now() + writeWaitMs;
    const check = () => {
      if (written >= count || recorder.state !== 'recording') {
        resolve();
        return;
      }
      if (Date.now() > deadline) {
        written = count;
        resolve();
        return;
      }
      recorder.requestData();
      setTimeout(check, pollMs);
    };
    check();
  });
  let chain = Promise.resolve();
  const stop = () => {
    if (recorder.state === 'inactive') {
      return;
    }
    chain.then(() => untilWritten(drawn)).then(() => counting).then(() => {
      if (recorder.state !== 'inactive') {
        recorder.stop();
      }
    });
  };
  const addFrame = (dataURL) => {
    chain = chain.then(() => untilWritten(drawn - maxUnwritten + 1)).then(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        ctx2d.drawImage(img, 0, 0, canvas.width, canvas.height);
        track.requestFrame();
        drawn++;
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
