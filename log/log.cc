// Log wrapper of the encoder: line format, process id cache, vmodule table.
#include "log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace elog {
namespace {

// Process-wide state. The mutex covers cachedPid and the writes to out, while vmoduleMap is atomic
// by itself, so the filter check in fileLineHelper takes no lock.
struct Logger {
  std::shared_mutex mutex;
  // 0 means not asked yet; Output fills it under the mutex with the first line it writes.
  int cachedPid = 0;
  int out = STDERR_FILENO;
  std::string prefix;
  // Starts as an empty table, not null, because fileLineHelper dereferences it even if SetVmodule
  // has not run.
  std::atomic<std::shared_ptr<const VmoduleMap>> vmoduleMap{std::make_shared<const VmoduleMap>()};
};

Logger& globalLogger() {
  static Logger logger;
  return logger;
}

std::string_view trimSpace(std::string_view s) {
  const char* blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Decimal integer with an optional sign and nothing else, as it stands; else 0.
int parseLevel(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Stopping here keeps v far from overflow however many digits follow. 2147483648 itself must
    // pass, since with a minus sign it is the smallest int; without one the range check below
    // turns it into 0.
    if (v > (1LL << 31)) return 0;
  }
  v = negative ? -v : v;
  if (v > 2147483647LL || v < -2147483648LL) return 0;
  return static_cast<int>(v);
}

// Gives one part more than there are separators, empty ones included: "" gives one empty part and
// "a=2=3" gives three.
std::vector<std::string_view> cut(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// Repeats after a signal or a partial write; on another error the rest of the text is dropped
// without a report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace detail {
std::string vformat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    // One extra byte for the terminator that vsnprintf writes; the last resize cuts it off again.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}
}  // namespace detail

std::string TimeForLog(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounds down rather than toward zero, so the microseconds stay within 0 to 999999 for times
  // before the epoch too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
  return buf;
}

std::string formatLine(char level, std::string_view time, int pid, std::string_view file,
                       int line, std::string_view message) {
  char head[64];
  std::snprintf(head, sizeof head, " %5d ", pid);
  std::string text;
  text.reserve(time.size() + file.size() + message.size() + 32);
  text += level;
  text += time;
  text += head;
  text += file;
  text += ':';
  text += std::to_string(line);
  text += "] ";
  text += message;
  text += '\n';
  return text;
}

VmoduleMap calculateVmoduleMap(std::string_view text) {
  VmoduleMap map;
  for (std::string_view piece : cut(text, ',')) {
    const auto parts = cut(piece, '=');
    // Skips pieces without exactly one '=', among them the single empty piece that an empty text
    // gives.
    if (parts.size() != 2) continue;
    map[std::string(trimSpace(parts[0]))] = parseLevel(parts[1]);
  }
  return map;
}

void SetVmodule(std::string_view text) {
  // Builds the whole table first, then swaps the pointer: a concurrent reader sees the old or the
  // new table, and its shared_ptr keeps the old one alive while it iterates.
  globalLogger().vmoduleMap.store(std::make_shared<const VmoduleMap>(calculateVmoduleMap(text)));
}

// Only a '*' at the end is a wildcard, and it may stand for nothing; elsewhere it is an ordinary
// character.
bool vmoduleKeyMatches(std::string_view key, std::string_view directory) {
  if (!key.empty() && key.back() == '*') {
    key.remove_suffix(1);
    return directory.starts_with(key);
  }
  return key == directory;
}

FileLine fileLineHelper(int vlevel, const Caller& caller) {
  if (caller.file == nullptr) return {"???", 0, vlevel <= 0};
  const std::string_view path(caller.file);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(path), caller.line, vlevel <= 0};
  FileLine fl{std::string(path.substr(slash + 1)), caller.line, vlevel <= 0};
  if (fl.print) return fl;
  // For "/src/log/log.cc" slash is 8 and before is 4, so the directory is "log". With the only
  // slash at 0 the search finds that same slash; the test before >= slash then makes start 0 and
  // the directory empty.
  const auto before = path.rfind('/', slash == 0 ? 0 : slash - 1);
  const auto start = (before == std::string_view::npos || before >= slash) ? 0 : before + 1;
  const std::string_view directory = path.substr(start, slash - start);
  const auto map = globalLogger().vmoduleMap.load();
  for (const auto& [key, level] : *map) {
    // One sufficient entry is enough, so a lower level under another matching key does not hold
    // the line back.
    if (level >= vlevel && vmoduleKeyMatches(key, directory)) {
      fl.print = true;
      break;
    }
  }
  return fl;
}

void Output(const Caller& caller, int vlevel, char level, std::string_view message) {
  const FileLine fl = fileLineHelper(vlevel, caller);
  if (!fl.print) return;
  Logger& logger = globalLogger();
  const std::string time = TimeForLog(std::chrono::system_clock::now());
  std::string text(message);
  if (!logger.prefix.empty()) text.insert(0, logger.prefix);
  std::unique_lock lock(logger.mutex);
  // Must stay under the lock, which guards cachedPid.
  if (logger.cachedPid == 0) logger.cachedPid = static_cast<int>(::syscall(SYS_getpid));
  writeAll(logger.out, formatLine(level, time, logger.cachedPid, fl.file, fl.line, text));
}

void initFromEnvironment() {
  const char* v = std::getenv("BRELLIX_VMODULE");
  SetVmodule(v == nullptr ? "" : v);
}

}  // namespace elog
