// Facts for the diagnostics on Windows. See diagnose.h.
#include "app/diagnose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/wide_win32.h"

FileFacts file_facts(const char* name, int err) {
    FileFacts f;
    f.name = name;
    // The full path in wide form, back as UTF-8 as every name inside is.
    wchar_t full[4096];
    f.path = _wfullpath(full, to_wide(name).c_str(), 4096) != nullptr ? to_utf8(full, wcslen(full)) : name;
    if (err != 0) f.reason = std::strerror(err);
    f.missing = err == ENOENT;
    return f;
}
