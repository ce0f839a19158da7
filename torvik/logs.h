// Diagnostics of the launcher: one line per call, written with one write to
// the log destination (a close-on-exec duplicate of standard error until an
// option or a configuration file picks another). A FATAL line ends the
// process with status 255.
#ifndef TORVIK_LOGS_H
#define TORVIK_LOGS_H

#include <string>

namespace logs {

enum llevel_t {
	DEBUG = 0,
	INFO = 1,
	WARNING = 2,
	ERROR = 3,
	FATAL = 4,
	USAGE = 5,       // help text, plain
	USAGE_BOLD = 6,  // help text, bold
};

void logMsg(llevel_t ll, const char* fn, int ln, bool perr, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
llevel_t getLogLevel();
void setLogLevel(llevel_t ll);
// Logs to the file at path (when not empty and it opens), else to a duplicate
// of fd.
void logFile(const std::string& path, int fd);
// Whether the destination was chosen explicitly.
bool logSet();
void logStop(int sig);
// For the child of a raw clone until it executes the program: its lines
// carry this time text, made before the clone, instead of converting the
// time, whose libc lock another thread may have held at the clone. The text
// must outlive the child's logging.
void useFixedTime(const char* timestr);

}  // namespace logs

#define TVK_LOG_AT(ll, perr, ...)                                                  \
	do {                                                                       \
		if (logs::getLogLevel() <= (ll)) {                                 \
			logs::logMsg((ll), __FUNCTION__, __LINE__, (perr), __VA_ARGS__); \
		}                                                                  \
	} while (0)

#define LOG_D(...) TVK_LOG_AT(logs::DEBUG, false, __VA_ARGS__)
#define LOG_I(...) TVK_LOG_AT(logs::INFO, false, __VA_ARGS__)
#define LOG_W(...) TVK_LOG_AT(logs::WARNING, false, __VA_ARGS__)
#define LOG_E(...) TVK_LOG_AT(logs::ERROR, false, __VA_ARGS__)
#define LOG_F(...) TVK_LOG_AT(logs::FATAL, false, __VA_ARGS__)

// The same, ending with ": " and the text of the current errno.
#define PLOG_D(...) TVK_LOG_AT(logs::DEBUG, true, __VA_ARGS__)
#define PLOG_I(...) TVK_LOG_AT(logs::INFO, true, __VA_ARGS__)
#define PLOG_W(...) TVK_LOG_AT(logs::WARNING, true, __VA_ARGS__)
#define PLOG_E(...) TVK_LOG_AT(logs::ERROR, true, __VA_ARGS__)
#define PLOG_F(...) TVK_LOG_AT(logs::FATAL, true, __VA_ARGS__)

#define LOG_HELP(...) logs::logMsg(logs::USAGE, __FUNCTION__, __LINE__, false, __VA_ARGS__)
#define LOG_HELP_BOLD(...) logs::logMsg(logs::USAGE_BOLD, __FUNCTION__, __LINE__, false, __VA_ARGS__)

#endif  // TORVIK_LOGS_H
