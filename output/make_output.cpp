// Which output the settings ask for. See output.h.
#include "app/settings.h"
#include "output/output.h"
#include "serial/channel.h"
#ifndef _WIN32
#include "output/pty_output.h"
#endif

std::unique_ptr<Output> MAKE_OUTPUT(const Settings& s) {
#ifndef _WIN32
    if (s.pty) return MAKE_PTY_OUTPUT(s);
#endif
    return MAKE_SERIAL_OUTPUT(s);
}
