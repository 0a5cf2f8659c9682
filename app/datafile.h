// datafile.h: opening and reading the data file.
//
// The file is opened for reading as bytes; carriage returns and Ctrl-Z are
// the replay's own business. Opening never waits: a FIFO without a writer
// opens at once. On POSIX, FILE "-" is standard input. open_data returns
// nullptr when the file cannot be opened, with errno telling why.
//
// How it is read: a file that can be rewound (a regular file, /dev/null)
// is read through the C library to its end and rewound for the next pass. Data that cannot be
// rewound (a FIFO, a pipe, a terminal) is read once, as it is written: a
// read that finds nothing yet says LATER, and the replay waits on handle()
// in the one wait; a FIFO with no writer yet is LATER too. Only the
// writer's end is the END of such data. Windows reads every FILE as a file.
//
// How it reports failure: a read that fails ends the data (END), as the end
// of a file does; the replay tells no more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "wait/wait.h"

FILE* open_data(const char* name);

// Whether the settings' FILE names standard input ("-" on POSIX).
bool data_is_stdin(const std::string& name);

// What the command line can tell before anything is opened: "" when FILE
// is (or may be) a file, else what it is ("a FIFO", "a pipe", "a socket",
// "a terminal"), which plays one pass. From stat of the name; for standard
// input, from fstat of it.
std::string data_read_once_kind(const std::string& name);

enum class DataRead : uint8_t { BYTES, LATER, END };

// The open data file as the replay reads it.
class DataSource {
public:
    explicit DataSource(FILE* f);
    // False where the data is read once, as it is written.
    bool rewindable() const { return rewindable_; }
    // Up to n bytes into buf (*got of them): BYTES; LATER when nothing has
    // been written yet (wait on handle()); END at the end of the data or a
    // read error.
    DataRead read(char* buf, size_t n, size_t* got);
    // One byte of data that can be rewound, through the C library's buffer,
    // or EOF at its end or on an error.
    // The replay takes a character at a time and has one thread: on POSIX
    // the stream's lock is not taken for each.
#ifdef _WIN32
    int get() { return std::getc(f_); }
#else
    int get() { return getc_unlocked(f_); }
#endif
    // Back to the start, for the next pass; clears an end or an error.
    void rewind();
    WaitHandle handle() const { return handle_; }

private:
    FILE* f_;
    WaitHandle handle_{};
    bool rewindable_ = true;
    bool look_first_ = false; // a blocking description of a stream: poll before a read
    bool fifo_ = false;       // a FIFO or pipe: a read of 0 may be a writer not yet come
};
