// The command line: options into a new jail state record.
#ifndef TORVIK_CMDLINE_H
#define TORVIK_CMDLINE_H

#include <cstdint>
#include <string>

#include "torvik.h"

namespace cmdline {

// A new record owned by the caller, or null after a logged failure.
tvk_t* parseArgs(int argc, char** argv);
void logParams(tvk_t* tvk);
void addEnv(tvk_t* tvk, const std::string& env);
torvik::RLimit parseRLimitType(int res, const char* optarg);
uint64_t parseRLimit(int res, const char* optarg, unsigned long mul);
std::string parseMACVlanMode(const char* optarg);

// The help text.
void cmdlineUsage(const char* pname);
std::string FormatDescription(const char* text);
std::string FormatLine(const std::string& line, size_t max_width);

}  // namespace cmdline

#endif  // TORVIK_CMDLINE_H
