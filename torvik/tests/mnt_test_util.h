// Helpers of the mount tree tests.
#ifndef TORVIK_TESTS_MNT_TEST_UTIL_H
#define TORVIK_TESTS_MNT_TEST_UTIL_H

#include <functional>
#include <string>

#include "logs.h"

namespace mnttest {

// Sends the launcher's log lines, at every level, to a file while it lives;
// processes forked meanwhile log there too.
class LogCapture {
       public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	std::string text() const;
	bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

       private:
	int fd_;
	logs::llevel_t saved_;
};

// Runs fn as pid 1 of fresh user, mount and PID namespaces in which it is
// root. Returns what fn returned, followed by " [status N]" when the child
// did not end normally. host_setup, when given, runs first with the test's
// own privileges in a private mount namespace; the user namespace then
// inherits (and locks) what it mounted.
std::string inNamespaces(
    const std::function<std::string()>& fn, const std::function<bool()>& host_setup = nullptr);

// The errno of creating (and then removing) a file at path, 0 on success.
int createErrno(const std::string& path);

// The mount lines of /proc/self/mountinfo that mention text.
std::string mountsMentioning(const std::string& text);

}  // namespace mnttest

#endif  // TORVIK_TESTS_MNT_TEST_UTIL_H
