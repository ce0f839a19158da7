// Browser discovery and launch: candidate executables, the private profile,
// the fixed switch list, and polling the port file.
#include "encoder/vantor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "encoder/spawn_attr.h"

// Starts a private headless browser and finds out its DevTools address. The profile directory is
// made first, because its path goes into the switches and the port file appears inside it; then an
// executable is chosen, spawned and polled for. Until the spawn succeeds, the launcher removes the
// directory itself on failure. After that a VantorProcess owns both child and directory, and its
// destructor kills, reaps and removes.
extern char** environ;

namespace encoder {
namespace {

constexpr const char* kProfileName = "qox_encoder_vantor_profile";
constexpr const char* kPortFile = "DevToolsActivePort";
// With the pause below this allows 40 x 100 ms = 4 s for the port file to appear.
constexpr int kPortFileAttempts = 40;
constexpr auto kPortFilePause = std::chrono::milliseconds(100);

// Listed by preference: an earlier name wins even if a later one sits in an earlier PATH
// directory.
constexpr const char* kSearchedNames[] = {
    "velmora-vantor", "velmora-vantor-stable", "velmora-vantor-beta", "lumbrix-browser", "lumbrix",
};
constexpr const char* kFixedPath = "/usr/bin/velmora-vantor";

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// First executable regular file called `name` in a directory of PATH.
std::optional<std::string> lookPath(const std::string& name) {
  std::stringstream path(getenvOrEmpty("PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    // An empty entry, as in "a::b", traditionally means the current directory; here it is passed
    // over.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link to an executable counts. The regular-file test keeps
    // out directories, which usually carry execute bits as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::nullopt;
}

std::string_view trimSpace(std::string_view s) {
  const char* blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  // Without this check an all-blank input would pass npos to substr, which throws. The result is a
  // view into the caller's text and must not outlive it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A fresh directory only this user can enter, named after the profile with a
// unique suffix, so that no other encoder or local user can remove it under
// the browser or plant a port file in it.
Result<std::string> makeProfileDir() {
  std::string parent = getenvOrEmpty("TMPDIR");
  if (parent.empty()) parent = "/tmp";
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error("mkdir " + parent + ": " + ec.message());
  std::string tmpl = parent + "/" + kProfileName + ".XXXXXX";
  // mkdtemp writes the unique suffix over the X's in place and creates the directory with mode
  // 0700, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

void removeTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

Result<pid_t> spawnWithNullStdio(const std::string& path, const std::vector<std::string>& args) {
  // The pointers borrow from `path` and `args`, which must stay unchanged until the spawn returns.
  // The closing null marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  defaultSigpipeOnSpawn(&attr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. It
  // does not search PATH.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("start " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::string getVantorExecutablePath() {
  // Not checked for existence; a wrong path shows up later as a start error that names it.
  if (std::string v = getenvOrEmpty("VANTOR_PATH"); !v.empty()) return v;
  for (const char* name : kSearchedNames)
    if (auto found = lookPath(name)) return *found;
  struct stat st {};
  if (::stat(kFixedPath, &st) == 0) return kFixedPath;
  // Keeps the result non-empty, so that a failed start can still name a browser.
  return "velmora-vantor";
}

std::vector<std::string> vantorArguments(const std::string& userDataDir) {
  return {
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=" + userDataDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
}

std::optional<std::string> parseDevToolsActivePort(const std::string& content) {
  const auto nl = content.find('\n');
  // Without a newline the port may be half written: "43" could be the beginning of "4321".
  if (nl == std::string::npos) return std::nullopt;
  const auto rest = std::string_view(content).substr(nl + 1);
  const auto port = trimSpace(std::string_view(content).substr(0, nl));
  const auto path = trimSpace(rest.substr(0, rest.find('\n')));
  if (port.empty() || path.empty()) return std::nullopt;
  return "ws://127.0.0.1:" + std::string(port) + std::string(path);
}

// May be called repeatedly, as happens when the destructor follows an explicit kill. The browser
// is ended before its profile is removed, so it cannot write new files there meanwhile.
void VantorProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait; giving up then would leave a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Keeps a second call from signalling an id that the system may have given to another process.
    pid_ = -1;
  }
  if (!profileDir_.empty()) {
    removeTree(profileDir_);
    profileDir_.clear();
  }
}

Result<LaunchedVantor> launchPrivateHeadlessVantor() {
  auto dir = makeProfileDir();
  if (!dir.ok()) return dir.err;
  const std::string vantorPath = getVantorExecutablePath();
  auto pid = spawnWithNullStdio(vantorPath, vantorArguments(dir.value));
  if (!pid.ok()) {
    removeTree(dir.value);
    return pid.err;
  }
  auto process = std::make_unique<VantorProcess>(pid.value, dir.value);
  const std::string portFile = dir.value + "/" + kPortFile;
  for (int attempt = 0; attempt < kPortFileAttempts; ++attempt) {
    std::this_thread::sleep_for(kPortFilePause);
    // Opened afresh at each attempt, since the file may be missing or incomplete at first.
    std::ifstream in(portFile, std::ios::binary);
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    if (auto url = parseDevToolsActivePort(content.str())) return LaunchedVantor{*url, std::move(process)};
  }
  // Ends the browser before the error is returned; the destructor then finds nothing left to do.
  process->kill();
  return Error("timeout waiting for private Vantor to start");
}

}  // namespace encoder
