// A tiny program the launch tests run inside a jail. Commands:
//   ns             one line "<name> <inode>" per namespace, then "pid <n>",
//                  "uid <n>" and "gid <n>"
//   exit <n>       exits with status n
//   sleep <s>      sleeps s seconds
//   ignore         prints "ready", then waits forever for signals (as the
//                  init of a PID namespace, without handlers, it ignores them)
//   append <file>  appends "run" and a newline to file
//   fds            prints the open descriptors, one per line
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void printNs() {
	for (const char* ns : {"user", "pid", "mnt", "net", "ipc", "uts", "cgroup", "time"}) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/ns/%s", ns);
		struct stat st;
		if (stat(path, &st) == 0) {
			printf("%s %lu\n", ns, (unsigned long)st.st_ino);
		}
	}
	printf("pid %d\nuid %d\ngid %d\n", (int)getpid(), (int)getuid(), (int)getgid());
}

void printFds() {
	DIR* dir = opendir("/proc/self/fd");
	if (dir == nullptr) {
		exit(3);
	}
	int own = dirfd(dir);
	while (struct dirent* de = readdir(dir)) {
		if (de->d_name[0] != '.' && atoi(de->d_name) != own) {
			printf("%s\n", de->d_name);
		}
	}
	closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
	if (argc < 2) {
		return 2;
	}
	const char* cmd = argv[1];
	if (strcmp(cmd, "ns") == 0) {
		printNs();
	} else if (strcmp(cmd, "exit") == 0 && argc > 2) {
		return atoi(argv[2]);
	} else if (strcmp(cmd, "sleep") == 0 && argc > 2) {
		sleep((unsigned)atoi(argv[2]));
	} else if (strcmp(cmd, "ignore") == 0) {
		printf("ready\n");
		fflush(stdout);
		for (;;) {
			pause();
		}
	} else if (strcmp(cmd, "append") == 0 && argc > 2) {
		int fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0644);
		if (fd == -1 || write(fd, "run\n", 4) != 4) {
			return 3;
		}
		close(fd);
	} else if (strcmp(cmd, "fds") == 0) {
		printFds();
	} else {
		return 2;
	}
	return 0;
}
