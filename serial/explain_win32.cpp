// Facts for the port's diagnostics on Windows. See explain.h.
#include "serial/explain.h"

namespace {
// Windows' own numbers for a missing device; <windows.h> is kept out, as its
// names clash with the comm layer's.
constexpr int kFileNotFound = 2, kPathNotFound = 3;
} // namespace

PortFacts port_facts(const std::string& name, const std::string& line, PortStep step, const CommFailure& failure) {
    PortFacts f = common_port_facts(name, line, step, failure);
    // A port another program has open reports ERROR_ACCESS_DENIED, which
    // the layer already calls "in use": no group to join here.
    f.missing = failure.os_error == kFileNotFound || failure.os_error == kPathNotFound;
    f.com_names = true;
    return f;
}
