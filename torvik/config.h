// Configuration files: one TorvikConfig in protobuf text format or JSON.
#ifndef TORVIK_CONFIG_H
#define TORVIK_CONFIG_H

#include <cstdint>

#include "torvik.h"

namespace config {

// Reads one file and applies it to the record; false after a logged failure.
bool parseFile(tvk_t* tvk, const char* file);
// The limit to set for one resource from its kind, value and unit multiplier.
uint64_t adjustRLimit(int res, const torvik::RLimit& rl, const uint64_t val,
    unsigned long mul = 1UL);

}  // namespace config

#endif  // TORVIK_CONFIG_H
