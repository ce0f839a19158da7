// Runs inside a jail and reports what it sees, one line per request:
//   write PATH     errno of creating a new file at PATH (0: it worked)
//   open_w PATH    errno of opening the existing PATH for writing
//   read PATH      the file's bytes, quoted
//   link PATH      the symbolic link's content
//   flags PATH     the mount flags in force at PATH (ro/rw, nosuid, nodev, noexec)
//   exec PATH      errno of executing PATH
//   ls PATH        the names in the directory, sorted
//   pids PATH      the all-digit names in the directory (processes in a procfs)
//   cwd            the working directory
// Linked statically, so that it also runs in a root that holds nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int errOf(int ret) {
	return ret == -1 ? errno : 0;
}

std::string quoted(const std::string& s) {
	std::string r = "'";
	for (unsigned char c : s) {
		if (c < 0x20 || c >= 0x7f || c == '\'' || c == '\\') {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\x%02x", c);
			r += buf;
		} else {
			r += (char)c;
		}
	}
	return r + "'";
}

std::string probe(const std::string& what, const char* path) {
	if (what == "write") {
		int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
		int err = errOf(fd);
		if (fd != -1) {
			close(fd);
			unlink(path);
		}
		return std::to_string(err);
	}
	if (what == "open_w") {
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		int err = errOf(fd);
		if (fd != -1) {
			close(fd);
		}
		return std::to_string(err);
	}
	if (what == "read") {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd == -1) {
			return "errno " + std::to_string(errno);
		}
		std::string s;
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0) {
			s.append(buf, n);
		}
		close(fd);
		return quoted(s);
	}
	if (what == "link") {
		char buf[4096];
		ssize_t n = readlink(path, buf, sizeof(buf));
		return n == -1 ? "errno " + std::to_string(errno) : std::string(buf, n);
	}
	if (what == "flags") {
		struct statvfs vfs;
		if (statvfs(path, &vfs) == -1) {
			return "errno " + std::to_string(errno);
		}
		std::string r = (vfs.f_flag & ST_RDONLY) ? "ro" : "rw";
		r += (vfs.f_flag & ST_NOSUID) ? ",nosuid" : "";
		r += (vfs.f_flag & ST_NODEV) ? ",nodev" : "";
		r += (vfs.f_flag & ST_NOEXEC) ? ",noexec" : "";
		return r;
	}
	if (what == "exec") {
		char* argv[] = {(char*)path, nullptr};
		execv(path, argv);
		return std::to_string(errno);
	}
	if (what == "ls" || what == "pids") {
		DIR* d = opendir(path);
		if (d == nullptr) {
			return "errno " + std::to_string(errno);
		}
		std::vector<std::string> names;
		while (struct dirent* e = readdir(d)) {
			bool digits = strspn(e->d_name, "0123456789") == strlen(e->d_name);
			if (what == "pids" && !digits) {
				continue;
			}
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				names.push_back(e->d_name);
			}
		}
		closedir(d);
		std::sort(names.begin(), names.end());
		std::string r;
		for (const auto& n : names) {
			r += (r.empty() ? "" : " ") + n;
		}
		return r;
	}
	if (what == "cwd") {
		char buf[4096];
		return getcwd(buf, sizeof(buf)) ? buf : "errno " + std::to_string(errno);
	}
	return "unknown request " + what;
}

}  // namespace

int main(int argc, char** argv) {
	for (int i = 1; i < argc; i++) {
		std::string what = argv[i];
		const char* path = "";
		if (what != "cwd" && i + 1 < argc) {
			path = argv[++i];
		}
		std::string line = what + (*path ? std::string(" ") + path : "") + ": " + probe(what, path);
		printf("%s\n", line.c_str());
	}
	return 0;
}
