#include "test_util.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
	const char* tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvik-test.XXXXXX";
	if (mkdtemp(templ.data()) == nullptr) {
		throw std::runtime_error("mkdtemp(" + templ + ") failed");
	}
	path_ = templ;
}

TempDir::~TempDir() {
	nftw(
	    path_.c_str(),
	    [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
	    FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string TempDir::file(const std::string& name) const {
	return path_ + "/" + name;
}

std::string readFile(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}

}  // namespace testutil
