// Spawn attributes shared by everything the encoder and its tests start.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace encoder {

// The encoder ignores SIGPIPE; a started program begins with the default.
// `attr` must be initialised.
inline void defaultSigpipeOnSpawn(posix_spawnattr_t* attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF);
}

}  // namespace encoder
