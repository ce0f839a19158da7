// Helpers of the encoder's tests: temporary directories, scripts, running a
// program with pipes, and looking for leftover browser processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
std::vector<std::string> lines(const std::string& text);

// Sends standard error to a temporary file while the object lives.
class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  // What was written so far.
  std::string text();

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Writes the browser wrapper for tests into `dir`: it starts Debian's
// chromium, adding the no-sandbox switch only when running as root.
std::string writeBrowserWrapper(const std::string& dir);

// Pids of processes whose command line contains `needle`.
std::vector<pid_t> processesMentioning(const std::string& needle);
// Waits until no process mentions `needle`; false when some remain.
bool waitNoProcessMentioning(const std::string& needle,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` with `env` added to the environment; `feed` writes standard
// input to the descriptor it gets (closed afterwards). With `closeOutAfter`
// set, standard output is read for at most that many bytes and then closed.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::function<void(int fd)>& feed, size_t closeOutAfter = 0);

// Writes `data` whole; false when the reader went away.
bool writeAll(int fd, const std::string& data);

// Output of a shell command line.
std::string shell(const std::string& command);

// `count` PNG frames of the test pattern at WxH, back to back.
std::string testFrames(int count, int width, int height);
// The frames of a back-to-back stream, cut at each PNG signature.
std::vector<std::string> cutFrames(const std::string& stream);

}  // namespace testutil
