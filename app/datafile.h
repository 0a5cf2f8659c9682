// datafile.h: opening the data file.
//
// The file is opened for reading as bytes; carriage returns and Ctrl-Z are
// the replay's own business. Opening never waits: a FIFO without a writer
// opens at once and reads as empty until one comes. Returns nullptr when the
// file cannot be opened, with errno telling why.
#pragma once

#include <cstdio>

FILE* OPEN_DATA(const char* name);
