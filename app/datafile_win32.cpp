// Opening and reading the data file on Windows. See datafile.h.
//
// Every FILE is read as a file: to its end, rewound for the next pass;
// "-" is a file of that name, as any other.
#include "app/datafile.h"

#include <cerrno>

#include <sys/stat.h>

#include "os/wide_win32.h"

FILE* open_data(const char* name) {
    // The name is UTF-8 (the wide command line): opened wide, so a name
    // outside the ANSI code page is found.
    const std::wstring wide = to_wide(name);
    // A directory is no data file: say so, not "Permission denied".
    struct _stat st{};
    if (::_wstat(wide.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0) {
        errno = EISDIR;
        return nullptr;
    }
    // Binary: carriage returns and Ctrl-Z are the replay's own business,
    // not the C library's text mode.
    return ::_wfopen(wide.c_str(), L"rb");
}

bool data_is_stdin(const std::string&) { return false; }

std::string data_read_once_kind(const std::string&) { return ""; }

DataSource::DataSource(FILE* f) : f_(f) {}

DataRead DataSource::read(char* buf, size_t n, size_t* got) {
    *got = std::fread(buf, 1, n, f_);
    return *got > 0 ? DataRead::BYTES : DataRead::END;
}

void DataSource::rewind() { std::rewind(f_); }
