// console_shim.h: the waits of the console as it is built here, which the
// run sequence and the replay use until the program's own sleep
// (app/sleep.h) takes their place.
//
// How it reports failure: it does not; a stop request ends the program
// inside a wait with CONSOLE_EXIT_STOP.
#pragma once

#include <cstdint>

// Waits up to ms milliseconds, keys left waiting.
void CONSOLE_IDLE(uint32_t ms);

// As CONSOLE_IDLE, but with until_key it ends early once a key is waiting.
// Returns whether a key is waiting (left unread).
bool CONSOLE_WAIT(uint32_t ms, bool until_key);
