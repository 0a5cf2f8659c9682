// tty_use_linux.h: whose terminal an open device is, on Linux: the part of
// os_tty_use (comm_os.h) that asks the kernel, or failing that reads /proc,
// kept apart from the open itself.
//
// How it reports failure: HIDDEN when neither the kernel nor /proc can show
// what is asked (hidepid, /proc not mounted); it never guesses FREE.
#pragma once

#include <string>

#include "serial/comm_os.h"

// fd: an open tty. For SESSION, *sid and *leader (the session leader's
// command name, "" when it cannot be read).
OsTtyUse linux_tty_use(int fd, int* sid, std::string* leader);
// The same by /proc alone, the way taken when the kernel cannot be asked;
// apart for the benchmark that sets the two side by side.
OsTtyUse linux_tty_use_by_proc(int fd, int* sid, std::string* leader);
