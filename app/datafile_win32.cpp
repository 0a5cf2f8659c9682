// Opening the data file on Windows. See datafile.h.
#include "app/datafile.h"

FILE* OPEN_DATA(const char* name) {
    // Binary: carriage returns and Ctrl-Z are the replay's own business,
    // not the C library's text mode.
    return std::fopen(name, "rb");
}
