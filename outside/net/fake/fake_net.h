// fake_net.h: the recording fake of the network library (net.h), linked in its place
// by the launcher's tests. Every call writes one entry into the call log
// (call_log.h) with its exact arguments:
//   "NetStartup(<version>)"   "NetAttach(<type>,<flags>,<options>,<directory>)"
//   "NetMakeUNC(<server>,<source>,<dest: same|other>,<size>)"
//   "NetGetDateTime(<server>)"   "NetCleanup(<flags>)"
// NetMakeUNC writes the script's uncPrefix and then the source into dest (at most
// size - 1 bytes), so that a test sees that the conversion took effect in place.
// Counts follow the real library's bookkeeping: start-ups not yet released.
#pragma once

#include <cstdint>
#include <string>

#include "net.h"

namespace fake_net {

struct Script {
  uint16_t startupStatus = NET_OK;
  uint16_t attachStatus = NET_OK;
  std::string uncPrefix = "//server";
  uint8_t dateTime[6] = {126, 1, 15, 12, 30, 0};  // year byte, month, day, hour, minute, second
};

Script& script();
void Reset();

}  // namespace fake_net
