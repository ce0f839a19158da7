// Capabilities kept by the jailed process.
#ifndef TORVIK_CAPS_H
#define TORVIK_CAPS_H

#include <string>

#include "torvik.h"

namespace caps {

// The number of a CAP_ name, or -1 (logged) for an unknown one.
int nameToVal(const char* name);
std::string capToStr(int cap);
bool initNs(tvk_t* tvk);

}  // namespace caps

#endif  // TORVIK_CAPS_H
