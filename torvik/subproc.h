// Launching jailed processes and the process table: clone into the new
// namespaces, the parent/child start-up handshake, reaping and time limits.
#ifndef TORVIK_SUBPROC_H
#define TORVIK_SUBPROC_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "torvik.h"

namespace subproc {

// Written by the parent when the stage the child waits for is done.
constexpr char kSubprocDoneChar = 'D';
// Written by the child when it fails before executing the program.
constexpr char kSubprocErrorChar = 'E';

// Starts one jailed process; its pid, 0 when the connection limits refused
// it, -1 on failure. In mode EXECVE it returns only by ending the launcher.
pid_t runChild(tvk_t* tvk, int netfd, int fd_in, int fd_out, int fd_err);
// Child side of a launch; returns only on failure.
void newProc(tvk_t* tvk, int netfd, int fd_in, int fd_out, int fd_err, int pipefd);
// Fork-like: the child's pid in the parent, 0 in the child, -1 on failure
// (errno 0 when the flags themselves are refused).
pid_t cloneProc(uint64_t flags, int exit_signal);
// Entry of the child of the plain-clone fall-back: resumes it inside
// cloneProc on its copy of the caller's stack. Never returns.
int cloneFunc(void* arg);
std::string cloneFlagsToStr(uint64_t flags);
std::string concatArgs(const std::vector<const char*>& argv);
// 0 exited with 0, 1 other exit status, 2 killed by a signal, -1 not run.
int systemExe(const std::vector<std::string>& args, char** env);

int countProc(tvk_t* tvk);
void displayProc(tvk_t* tvk);
// One non-blocking reaping pass and the time limits; the status (exit code or
// 128 + signal) of the last process reaped, 0 when none.
int reapProc(tvk_t* tvk);
int reapProc(tvk_t* tvk, int pid, bool should_wait);
void removeProc(tvk_t* tvk, int pid);
// Sends sig to every jailed process and reaps them all. A process that is
// still there a few seconds after a signal other than SIGKILL gets SIGKILL.
void killAndReapAll(tvk_t* tvk, int sig);

}  // namespace subproc

#endif  // TORVIK_SUBPROC_H
