// The seccomp filters of the jail.
//
// preparePolicy compiles, in the launcher and before any child exists, the
// user's policy (a file or inline strings) into the main filter and, with
// seccomp_unotify, the built-in notification policy into the notifying
// filter. Every child inherits both programs in its copy of the launcher's
// memory and installs them as its last step before exec: first the notifying
// filter, whose listener goes to the parent over the launch socket, then -
// after the parent's 'D' says the monitor holds the listener - the main
// filter. The handshake comes first because the main filter may forbid the
// read that waits for it. closePolicy frees both programs at exit.
#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logs.h"
#include "moxel/moxel.h"
#include "subproc.h"
#include "unotify/syscall.h"
#include "util.h"

namespace sandbox {

namespace {

// Set in the launcher once a listener reached the monitor; children inherit
// it with the rest of the launcher's memory.
bool unotify_handed_over = false;

// Compiles the context's input into prog and destroys the context; false
// with the compiler's message (empty when it gave none) in *error.
bool compile(moxel_ctxt* ctxt, struct sock_fprog* prog, std::string* error) {
	bool ok = moxel_compile(ctxt, prog) == 0;
	if (!ok) {
		const char* text = moxel_error_msg(ctxt);
		*error = text ? text : "";
	}
	moxel_ctxt_destroy(&ctxt);
	return ok;
}

// Puts the main filter in force.
bool prepareAndCommit(tvk_t* tvk) {
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
		PLOG_W("prctl(PR_SET_NO_NEW_PRIVS, 1) failed");
		return false;
	}
	if (tvk->cfg.seccomp_log()) {
		if (util::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
			SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG,
			(uintptr_t)&tvk->seccomp_fprog) == -1) {
			PLOG_E("seccomp(SECCOMP_SET_MODE_FILTER) failed");
			return false;
		}
		return true;
	}
	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &tvk->seccomp_fprog, 0, 0) != 0) {
		PLOG_W("prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER) failed");
		return false;
	}
	return true;
}

void freeProgram(struct sock_fprog* prog) {
	if (prog->filter) {
		free(prog->filter);
		prog->filter = nullptr;
		prog->len = 0;
	}
}

}  // namespace

std::string unotifyPolicyText() {
	std::string text = "POLICY unotify {\n  USER_NOTIF {\n";
	for (size_t i = 0; i < unotify::kTracedSyscallCount; i++) {
		text.append(i ? ", " : "").append(unotify::kTracedSyscalls[i].policy_name);
	}
	return text.append("\n  }\n}\nUSE unotify DEFAULT ALLOW\n");
}

bool preparePolicy(tvk_t* tvk) {
	tvk->seccomp_fprog = {};
	tvk->unotify_fprog = {};
	const std::string& path = tvk->cfg.seccomp_policy_file();
	const bool from_strings = tvk->cfg.seccomp_string_size() > 0;
	if (!path.empty() && from_strings) {
		LOG_W("You specified both moxel seccomp policy, and moxel seccomp file. Specify one "
		      "only");
		return false;
	}
	std::string error;
	if (tvk->cfg.seccomp_unotify()) {
		const std::string text = unotifyPolicyText();
		moxel_ctxt* ctxt = moxel_ctxt_create();
		if (!ctxt) {
			LOG_E("Could not compile the default unotify seccomp policy: %s", "out of memory");
			return false;
		}
		moxel_set_input_string(ctxt, text.c_str());
		if (!compile(ctxt, &tvk->unotify_fprog, &error)) {
			LOG_E("Could not compile the default unotify seccomp policy: %s", error.c_str());
			return false;
		}
	}
	if (path.empty() && !from_strings) {
		return true;
	}

	moxel_ctxt* ctxt = moxel_ctxt_create();
	if (!ctxt) {
		LOG_E("Could not compile policy: %s", "out of memory");
		return false;
	}
	std::string text;
	FILE* file = nullptr;
	if (!path.empty()) {
		file = fopen(path.c_str(), "r");
		if (!file) {
			PLOG_W("Couldn't open the moxel seccomp policy file '%s'", path.c_str());
			moxel_ctxt_destroy(&ctxt);
			return false;
		}
		LOG_D("Compiling seccomp policy from file: '%s'", path.c_str());
		moxel_set_input_file(ctxt, file);
	} else {
		for (const auto& line : tvk->cfg.seccomp_string()) {
			text.append(line).append("\n");
		}
		if (!text.empty()) {
			LOG_D("Compiling seccomp policy from string:\n%s", text.c_str());
		}
		moxel_set_input_string(ctxt, text.c_str());
	}
	bool ok = compile(ctxt, &tvk->seccomp_fprog, &error);
	// The compiler only reads the file; it is of no use afterwards.
	if (file) {
		fclose(file);
	}
	if (!ok) {
		LOG_E("Could not compile policy: %s", error.c_str());
	}
	return ok;
}

bool unotifyPending(const tvk_t* tvk) {
	return tvk->cfg.seccomp_unotify() && !unotify_handed_over;
}

void unotifyHandedOver() {
	unotify_handed_over = true;
}

bool applyPolicy(tvk_t* tvk, int sock) {
	if (sock != -1 && tvk->cfg.seccomp_unotify()) {
		if (unotifyPending(tvk)) {
			if (!installUnotifyFilter(tvk, sock)) {
				return false;
			}
			// Handshake: the parent has started the monitor on our
			// listener. Read before the main filter, which may forbid it.
			char c;
			if (util::readFromFd(sock, &c, sizeof(c)) != 1 ||
			    c != subproc::kSubprocDoneChar) {
				return false;
			}
		}
		// In this child the hand-over is over (or was never due): nothing
		// after the filters waits for it any more.
		tvk->cfg.set_seccomp_unotify(false);
	}
	if (tvk->seccomp_fprog.len == 0) {
		return true;
	}
	return prepareAndCommit(tvk);
}

bool installUnotifyFilter(tvk_t* tvk, int sock) {
	if (!tvk->cfg.seccomp_unotify()) {
		return true;
	}
	if (tvk->unotify_fprog.len == 0) {
		LOG_E("seccomp_unotify enabled but no BPF program compiled");
		return false;
	}
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
		PLOG_W("prctl(PR_SET_NO_NEW_PRIVS, 1) failed");
		return false;
	}
	util::Fd fd((int)util::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
	    SECCOMP_FILTER_FLAG_NEW_LISTENER, (uintptr_t)&tvk->unotify_fprog));
	if (fd.get() == -1) {
		PLOG_E("seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER) failed");
		return false;
	}
	if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) == -1) {
		PLOG_E("fcntl(unotif_fd, F_SETFD, FD_CLOEXEC) failed");
		return false;
	}
	if (!util::sendFd(sock, fd.get())) {
		PLOG_E("sendFd(unotif_fd) to parent failed");
		return false;
	}
	LOG_D("Child: sent unotif_fd=%d to parent", fd.get());
	return true;
}

void closePolicy(tvk_t* tvk) {
	freeProgram(&tvk->seccomp_fprog);
	freeProgram(&tvk->unotify_fprog);
}

}  // namespace sandbox
