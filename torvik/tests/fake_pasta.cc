// Stands in for pasta: writes its arguments, one per line, then "fd<N> " and
// the target of each open descriptor, to the file named by FAKE_PASTA_OUT.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
	const char* out = getenv("FAKE_PASTA_OUT");
	if (out == nullptr) {
		return 2;
	}
	std::string text;
	for (int i = 0; i < argc; i++) {
		text += std::string(argv[i]) + "\n";
	}
	DIR* d = opendir("/proc/self/fd");
	if (d == nullptr) {
		return 3;
	}
	int self = dirfd(d);
	for (struct dirent* e; (e = readdir(d)) != nullptr;) {
		if (e->d_name[0] == '.' || atoi(e->d_name) == self) {
			continue;
		}
		char target[256] = {};
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		readlink(link.c_str(), target, sizeof(target) - 1);
		text += std::string("fd") + e->d_name + " " + target + "\n";
	}
	closedir(d);
	FILE* f = fopen(out, "w");
	if (f == nullptr) {
		return 4;
	}
	fputs(text.c_str(), f);
	fclose(f);
	return 0;
}
