// Facts for the diagnostics on Windows. See diagnose.h.
#include "app/diagnose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Windows' own numbers for a missing device; <windows.h> is kept out, as its
// names clash with the comm layer's.
constexpr int kFileNotFound = 2, kPathNotFound = 3;
} // namespace

PortFacts port_facts(const char* name, const ComProblem& problem) {
    PortFacts f = common_port_facts(name, problem);
    const CommFailure& why = problem.failure;
    // A port another program has open reports ERROR_ACCESS_DENIED, which
    // the layer already calls "in use": no group to join here.
    f.missing = why.os_error == kFileNotFound || why.os_error == kPathNotFound;
    f.com_names = true;
    return f;
}

FileFacts file_facts(const char* name, int err) {
    FileFacts f;
    char full[1024];
    f.path = _fullpath(full, name, sizeof full) != nullptr ? full : name;
    if (err != 0) f.reason = std::strerror(err);
    f.missing = err == ENOENT;
    return f;
}
