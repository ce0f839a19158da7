/*
 * Runs a program under test with pipes on its three standard streams and supplies what surrounds
 * such a run: scratch directories, a browser wrapper, PNG input and a search for leftover
 * processes. In runProgram one thread feeds the input, one reads the errors and the caller reads
 * the output, while a watchdog limits the whole run. Test images come from ffmpeg through shell()
 * and are cut at their signatures. Most failures show up as empty or false results instead of
 * exceptions, so the tests check sizes and contents.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "encoder/spawn_attr.h"

extern char** environ;

namespace testutil {
namespace {
constexpr auto kProgramTimeout = std::chrono::seconds(90);
}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/encoder_test.XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, which a destructor must
  // not let escape.
  std::filesystem::remove_all(path_, ignored);
}

// Redirects descriptor 2 of the whole process, so output of other threads and of children started
// meanwhile is caught too. The duplicate in saved_ is what the destructor puts back.
CaptureStderr::CaptureStderr() {
  const int fd = ::open((dir_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

CaptureStderr::~CaptureStderr() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string CaptureStderr::text() { return readFile(dir_.path() + "/stderr"); }

void writeFile(const std::string& path, const std::string& content, int mode) {
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the mode changes or anyone runs the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The script uses exec, so the browser takes over the shell's pid and a signal to the started
// process reaches the browser itself.
std::string writeBrowserWrapper(const std::string& dir) {
  const std::string path = dir + "/browser-wrapper";
  writeFile(path,
            "#!/bin/sh\n"
            "if [ \"$(id -u)\" -eq 0 ]; then exec /usr/bin/chromium --no-sandbox \"$@\"; fi\n"
            "exec /usr/bin/chromium \"$@\"\n",
            0755);
  return path;
}

std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names in /proc that are not numbers give 0 and are skipped, as is the test process.
    if (pid <= 0 || pid == ::getpid()) continue;
    // A process that has ended meanwhile reads as empty and does not match. Arguments are
    // separated by zero bytes, so the needle has to lie within one argument.
    std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool waitNoProcessMentioning(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!processesMentioning(needle).empty()) {
    if (std::chrono::steady_clock::now() > end) {
      // Report, but leave nothing behind for the next test.
      for (pid_t pid : processesMentioning(needle)) ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A pipe may take only part of the data, so the rest is written in further rounds. An interrupted
// write is repeated; other errors give false.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// A limit of 0 reads to the end. With a limit of 1 a single byte is requested and the descriptor
// is then closed, so the writer meets a closed pipe at its next write.
std::string drain(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != 0) {
      if (out.size() >= limit) break;
      want = std::min(want, limit - out.size());
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::function<void(int fd)>& feed, size_t closeOutAfter) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves. Otherwise it would
  // hold a writer of its own standard input and never see its end. The copies made by dup2 below
  // do stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
  for (const auto& add : env) {
    // The key includes the equals sign, so "TMPDIR=" does not remove a variable whose name merely
    // begins with TMPDIR.
    const std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(envText, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envText.push_back(add);
  }
  // These arrays point into argv and envText, which must not change until the spawn has returned.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envText) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // The program starts with SIGPIPE at its default, whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  encoder::defaultSigpipeOnSpawn(&attr);
  pid_t pid = -1;
  // Afterwards the parent closes its copies of the child's ends; while it held them, the reads
  // below would never reach the end of the output.
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult run;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  // The feeder may meet a closed pipe: SIGPIPE must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Input, output and errors move at the same time. Done in turn, a full pipe on one side could
  // block the program and this process on each other.
  std::thread feeder([&] {
    if (feed) feed(in[1]);
    ::close(in[1]);
  });
  std::thread errReader([&] { run.err = drain(err[0], 0); });
  // A program that hangs is killed, so the test fails instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // If the program has not been collected within the limit, it is killed, which also ends the
    // reads and the wait below.
    if (!cv.wait_for(lock, kProgramTimeout, [&] { return finished; })) ::kill(pid, SIGKILL);
  });
  run.out = drain(out[0], closeOutAfter);
  feeder.join();
  errReader.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Set under the lock, so the change cannot slip in between the watchdog's check and its wait.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // A program killed by the watchdog gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Gives standard output only; the exit status is dropped, and a command that cannot be started
// gives an empty string.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string testFrames(int count, int width, int height) {
  return shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
               std::to_string(height) + ":rate=30 -frames:v " + std::to_string(count) +
               " -f image2pipe -vcodec png -");
}

// Bytes before the first signature are dropped, and a stream without one, such as the empty output
// of a failed ffmpeg, gives no frames. The last frame runs to the end of the stream.
std::vector<std::string> cutFrames(const std::string& stream) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  std::vector<std::string> frames;
  size_t at = stream.find(sig);
  while (at != std::string::npos) {
    const size_t next = stream.find(sig, at + 1);
    frames.push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return frames;
}

}  // namespace testutil
