// Runs inside a jail and reports, one "key=value" line each, what the
// containment steps left behind. With a first argument the report goes to
// that file instead of standard output. "fork" as the only argument: prints
// the pid that a new child gets, and nothing else.
#include <dirent.h>
#include <grp.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An unreadable file gives an empty string, so the report then shows an empty value instead of
// stopping.
std::string slurp(const char* path) {
	std::ifstream in(path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// The values of the "Name:\tvalue" lines of /proc/self/status asked for.
void statusLines(std::string* out, const std::vector<std::string>& keys) {
	std::istringstream in(slurp("/proc/self/status"));
	std::string line;
	while (std::getline(in, line)) {
		for (const auto& k : keys) {
			if (line.rfind(k + ":", 0) == 0) {
				// For "CapEff:\t0000000000002000" the search starts behind the colon, skips the
				// tab and yields "CapEff=0000000000002000".
				size_t v = line.find_first_not_of(" \t", k.size() + 1);
				*out += k + "=" + (v == std::string::npos ? "" : line.substr(v)) + "\n";
			}
		}
	}
}

std::string openFds() {
	std::string ret;
	DIR* d = opendir("/proc/self/fd");
	if (d == nullptr) {
		return "error";
	}
	std::vector<int> fds;
	while (struct dirent* e = readdir(d)) {
		// Leaves out "." and ".." and the descriptor of the listing itself, which is open only
		// while this loop runs.
		if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) {
			fds.push_back(atoi(e->d_name));
		}
	}
	closedir(d);
	std::sort(fds.begin(), fds.end());
	for (int fd : fds) {
		ret += (ret.empty() ? "" : ",") + std::to_string(fd);
	}
	return ret;
}

std::string fdTarget(int fd) {
	char buf[256];
	ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
	// readlink adds no terminator, so the length has to come from n.
	return n < 0 ? "closed" : std::string(buf, n);
}

}  // namespace

int main(int argc, char** argv) {
	// This process stays outside a PID namespace unshared before the exec, but its child is
	// inside. The number printed thus tells whether something took pid 1 earlier.
	if (argc == 2 && strcmp(argv[1], "fork") == 0) {
		pid_t pid = fork();
		if (pid == 0) {
			printf("child_pid=%d\n", (int)getpid());
			return 0;
		}
		waitpid(pid, nullptr, 0);
		return 0;
	}

	std::string out;
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	out += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
	out += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";
	gid_t groups[64];
	// With more than 64 groups getgroups returns -1 and the list prints as empty.
	int ng = getgroups(64, groups);
	out += "groups=";
	for (int i = 0; i < ng; i++) {
		out += (i ? "," : "") + std::to_string(groups[i]);
	}
	out += "\n";
	for (const char* f : {"uid_map", "gid_map", "setgroups"}) {
		std::string v = slurp((std::string("/proc/self/") + f).c_str());
		// One map line per "|", blanks squeezed.
		std::string sq;
		for (char c : v) {
			if (c == '\n') {
				c = '|';
			}
			// Drops a blank at the start, after another blank or after a "|". The kernel pads its
			// columns, so "         5      99999          1\n" becomes "5 99999 1|".
			if (c == ' ' && (sq.empty() || sq.back() == ' ' || sq.back() == '|')) {
				continue;
			}
			sq += c;
		}
		out += std::string(f) + "=" + sq + "\n";
	}
	char host[256] = {};
	// One byte less than the buffer, so a cut name still ends in the zero set above.
	gethostname(host, sizeof(host) - 1);
	out += "hostname=" + std::string(host) + "\n";
	statusLines(&out, {"Cpus_allowed_list", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb",
	                      "NoNewPrivs"});
	char pers[32];
	// The argument 0xffffffff asks for the current value and changes nothing. "%#x" gives 0
	// without a prefix, so the tests compare with "0" but with "0x40000".
	snprintf(pers, sizeof(pers), "%#x", (unsigned)personality(0xffffffff));
	out += "personality=" + std::string(pers) + "\n";
	errno = 0;
	out += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
	out += std::string("session_leader=") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
	out += "fds=" + openFds() + "\n";
	for (int fd = 0; fd < 3; fd++) {
		out += "fd" + std::to_string(fd) + "=" + fdTarget(fd) + "\n";
	}
	std::istringstream limits(slurp("/proc/self/limits"));
	std::string line;
	std::getline(limits, line);  // the header
	while (std::getline(limits, line)) {
		std::istringstream words(line);
		std::string w, name, rest;
		std::vector<std::string> parts;
		while (words >> w) {
			parts.push_back(w);
		}
		// "Max open files  32  32  files": name words, soft, hard, [units]
		size_t n = parts.size();
		// The units column can be blank, as for "Max realtime priority 0 0": the last word is then
		// a value, a number or "unlimited". For "Max cpu time 7 7 seconds" n is 6 and soft is 3,
		// which gives "limit.Max_cpu_time=7/7".
		bool units = n >= 4 && !isdigit((unsigned char)parts[n - 1][0]) && parts[n - 1] != "unlimited";
		size_t soft = n - (units ? 3 : 2);
		for (size_t i = 0; i < soft; i++) {
			name += (i ? "_" : "") + parts[i];
		}
		out += "limit." + name + "=" + parts[soft] + "/" + parts[soft + 1] + "\n";
	}

	// Opened only after the descriptors were listed, so the report file does not appear in "fds".
	if (argc == 2) {
		std::ofstream f(argv[1]);
		f << out;
		return f.good() ? 0 : 1;
	}
	fputs(out.c_str(), stdout);
	return 0;
}
