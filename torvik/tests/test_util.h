// Helpers shared by the launcher's tests.
#ifndef TORVIK_TESTS_TEST_UTIL_H
#define TORVIK_TESTS_TEST_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under TMPDIR (or /tmp), removed with its content when the
// object goes out of scope.
class TempDir {
       public:
	TempDir();
	~TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::string& path() const { return path_; }
	// path() + "/" + name
	std::string file(const std::string& name) const;

       private:
	std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A started program with its standard output and error in files.
class Child {
       public:
	// Starts argv[0] with argv; stdin_fd (-1: /dev/null) becomes its
	// standard input. env entries NAME=value are added, a bare NAME removed.
	Child(const std::vector<std::string>& argv, int stdin_fd = -1,
	    const std::vector<std::string>& env = {});
	~Child();
	Child(const Child&) = delete;
	Child& operator=(const Child&) = delete;

	pid_t pid() const { return pid_; }
	// The wait status, or -1 when it did not end within timeout_ms (it is
	// then killed).
	int wait(int timeout_ms = 20000);
	bool running();
	std::string out() const;
	std::string err() const;

       private:
	TempDir dir_;
	pid_t pid_ = -1;
	bool reaped_ = false;
	int status_ = 0;
};

// A wait status as an exit code: the code, 128 + signal, or -1 for a timeout.
int exitCode(int wait_status);

// A loopback TCP port that was free a moment ago; 0 when none was found.
uint16_t freePort();

// Checks cond every 10 ms until it holds or timeout_ms have passed.
bool waitFor(const std::function<bool()>& cond, int timeout_ms = 10000);

}  // namespace testutil

#endif  // TORVIK_TESTS_TEST_UTIL_H
