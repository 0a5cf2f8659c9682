// Facts for the diagnostics on Windows. See diagnose.h.
#include "app/diagnose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FileFacts file_facts(const char* name, int err) {
    FileFacts f;
    f.name = name;
    char full[1024];
    f.path = _fullpath(full, name, sizeof full) != nullptr ? full : name;
    if (err != 0) f.reason = std::strerror(err);
    f.missing = err == ENOENT;
    return f;
}
