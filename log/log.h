// Log wrapper of the encoder.
//
// Lines go to standard error as
//   "%c%s %5d %s:%d] %s\n"
// (level letter, local "MMDD hh:mm:ss.uuuuuu", process id, base name of the
// caller's source file, its line, message), each with a single write under
// one exclusive lock, so lines of concurrent tasks never interleave.
//
// Verbose lines (verbosity above 0) print only when the directory that holds
// the caller's source file matches an entry of the pattern list set from
// BRELLIX_VMODULE ("dir=level,prefix*=level") with a level at least as high.
// The caller's position is captured where the format text is passed
// (__builtin_FILE and __builtin_LINE as default arguments).
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace elog {

using VmoduleMap = std::map<std::string, int>;

// A format text together with the position of the code that wrote it.
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& text, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : format(text), file(file), line(line) {}
  std::string_view format;
  const char* file;
  int line;
};

// Where a line comes from: `file` is null when the caller is not known.
struct Caller {
  const char* file = nullptr;
  int line = 0;
};

// Writes one line for `caller` unless fileLineHelper filters it out.
void Output(const Caller& caller, int vlevel, char level, std::string_view message);

// "%02d%02d %02d:%02d:%02d.%06d": month, day, hour, minute, second and
// microseconds of `t` in local time.
std::string TimeForLog(std::chrono::system_clock::time_point t);

// The whole text of one line, with the trailing newline.
std::string formatLine(char level, std::string_view time, int pid, std::string_view file,
                       int line, std::string_view message);

void SetVmodule(std::string_view text);
VmoduleMap calculateVmoduleMap(std::string_view text);
bool vmoduleKeyMatches(std::string_view key, std::string_view directory);

struct FileLine {
  std::string file;
  int line = 0;
  bool print = false;
};
FileLine fileLineHelper(int vlevel, const Caller& caller);

// Reads BRELLIX_VMODULE; called once at program start.
void initFromEnvironment();

namespace detail {

// printf arguments: text objects are passed as C strings.
inline const char* arg(const std::string& s) { return s.c_str(); }
template <typename T>
  requires std::is_arithmetic_v<T> || std::is_pointer_v<T>
T arg(T v) {
  return v;
}

std::string vformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <typename... A>
std::string fill(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);  // a '%' without arguments stays as it is
  } else {
    const std::string f(format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return vformat(f.c_str(), arg(args)...);
#pragma GCC diagnostic pop
  }
}

}  // namespace detail

template <typename... A>
void Warnf(FormatAt f, const A&... args) {
  Output({f.file, f.line}, 0, 'W',
         detail::fill(f.format, args...));
}

template <typename... A>
void Errorf(FormatAt f, const A&... args) {
  Output({f.file, f.line}, 0, 'E',
         detail::fill(f.format, args...));
}

}  // namespace elog
