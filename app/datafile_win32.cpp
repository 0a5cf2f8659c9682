// Opening the data file on Windows. See datafile.h.
#include "app/datafile.h"

#include <cerrno>

#include <sys/stat.h>

FILE* OPEN_DATA(const char* name) {
    // A directory is no data file: say so, not "Permission denied".
    struct _stat st{};
    if (::_stat(name, &st) == 0 && (st.st_mode & _S_IFDIR) != 0) {
        errno = EISDIR;
        return nullptr;
    }
    // Binary: carriage returns and Ctrl-Z are the replay's own business,
    // not the C library's text mode.
    return std::fopen(name, "rb");
}
