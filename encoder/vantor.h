// Browser discovery and launch.
//
// Without the address of a running browser the encoder starts a private
// headless one: the executable comes from VANTOR_PATH or the search path,
// its profile is a fresh private directory, and its DevTools port (chosen by
// the browser) is read from the DevToolsActivePort file it writes there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "language_server/browser/browserabstractions/vdp_client/error.h"

namespace encoder {

using vdpclient::Error;
using vdpclient::Result;

// The executable to start; never empty.
std::string getVantorExecutablePath();

// The switches a private browser is started with, after the executable.
std::vector<std::string> vantorArguments(const std::string& userDataDir);

// A started browser with its profile directory. Killing it (SIGKILL) also
// reaps it and removes the profile; the destructor kills.
class VantorProcess {
 public:
  VantorProcess(pid_t pid, std::string profileDir) : pid_(pid), profileDir_(std::move(profileDir)) {}
  ~VantorProcess() { kill(); }
  VantorProcess(const VantorProcess&) = delete;
  VantorProcess& operator=(const VantorProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& profileDir() const { return profileDir_; }
  void kill();

 private:
  pid_t pid_;
  std::string profileDir_;
};

struct LaunchedVantor {
  std::string wsURL;
  std::unique_ptr<VantorProcess> process;
};

Result<LaunchedVantor> launchPrivateHeadlessVantor();

// "ws://127.0.0.1:<port><path>" from the content of a port file, or nothing
// while the file lacks a non-blank port line and path line.
std::optional<std::string> parseDevToolsActivePort(const std::string& content);

}  // namespace encoder
