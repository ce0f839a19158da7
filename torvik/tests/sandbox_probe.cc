// Runs in the jail under the filters and reports one system call:
//   sandbox_probe getppid        "getppid <result> <errno>"
//   sandbox_probe fchmod F MODE  "fchmod <result> <errno>" (MODE with all bits passed)
//   sandbox_probe int80          getpid through the 32-bit ABI, "int80 <result>"
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
	if (argc >= 2 && strcmp(argv[1], "getppid") == 0) {
		errno = 0;
		long r = syscall(__NR_getppid);
		printf("getppid %ld %d\n", r < 0 ? -1L : 1L, r < 0 ? errno : 0);
		return 0;
	}
	if (argc >= 4 && strcmp(argv[1], "fchmod") == 0) {
		int fd = open(argv[2], O_RDONLY);
		errno = 0;
		long r = syscall(__NR_fchmod, fd, strtoul(argv[3], nullptr, 0));
		printf("fchmod %ld %d\n", r, r < 0 ? errno : 0);
		return 0;
	}
	if (argc >= 2 && strcmp(argv[1], "int80") == 0) {
		long r;
		asm volatile("int $0x80" : "=a"(r) : "a"(20) : "memory");
		printf("int80 %ld\n", r);
		return 0;
	}
	return 2;
}
