// The jail state record: one per launcher run, built by the command-line
// parser (and the configuration reader), owned by main, and handed by pointer
// to every module. Destroying it frees memory only: it closes no descriptor
// and frees no compiled filter program; their owners release those first.
#ifndef TORVIK_TORVIK_H
#define TORVIK_TORVIK_H

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config.pb.h"

// One running jailed process in the process table.
struct pids_t {
	time_t start_time;
	// "[addr]:port" of the connection peer, "[STANDALONE MODE]" or "[unknown]".
	std::string remote_txt;
	// The peer's address (IPv4 in mapped form); all zero when there is none.
	struct sockaddr_in6 remote_addr;
	// Read-only, close-on-exec descriptor of "/proc/<pid>/syscall"; -1 if none.
	int pid_syscall_fd;
	// The pasta process serving this jail's network; 0 or less when none.
	pid_t pasta_pid;
};

// One uid or gid mapping.
struct idmap_t {
	uint32_t inside_id;
	uint32_t outside_id;
	uint64_t count;
	// Written by newuidmap/newgidmap instead of directly.
	bool use_newidmap;
};

// One LISTEN-mode connection. All three descriptors 0: finished, to be removed.
struct pipemap_t {
	int sock_fd;   // the accepted connection
	int pipe_in;   // write end of the process's standard input pipe
	int pipe_out;  // read end of the pipe of its standard output and error
	pid_t child_pid;
};

struct tvk_t {
	torvik::TorvikConfig cfg;
	// The program opened with O_PATH; read only when cfg.exec_bin().exec_fd().
	int exec_fd = -1;
	std::vector<std::string> argv;
	uid_t orig_uid = 0;
	uid_t orig_euid = 0;
	// The process table, by pid in ascending order.
	std::map<pid_t, pids_t> pids;
	std::vector<idmap_t> uids;
	std::vector<idmap_t> gids;
	// Descriptors that stay open in the program.
	std::vector<int> openfds;
	std::vector<pipemap_t> pipes;
	// Host directory that becomes the jail's root; empty for none.
	std::string chroot;
	// Where procfs is mounted in the jail; empty for no procfs.
	std::string proc_path;
	bool root_rw = false;
	bool use_new_mount_api = false;
	bool proc_rw = false;
	// Compiled filters; len 0 means none. Freed by sandbox::closePolicy.
	struct sock_fprog seccomp_fprog = {};
	struct sock_fprog unotify_fprog = {};
};

#endif  // TORVIK_TORVIK_H
