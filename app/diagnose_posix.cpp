// Facts for the diagnostics on POSIX. See diagnose.h.
#include "app/diagnose.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

// Builds the facts from a name and an errno value, putting the working directory before a relative
// name; if getcwd fails, the bare name stays.
FileFacts file_facts(const char* name, int err) {
    FileFacts f;
    f.name = name;
    f.path = name;
    if (name[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) f.path = std::string(cwd) + "/" + name;
    }
    if (err != 0) f.reason = std::strerror(err);
    f.missing = err == ENOENT;
    return f;
}
