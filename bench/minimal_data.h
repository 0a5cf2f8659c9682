/* The minimal programs' data: Valtorix.dat from the current directory,
 * read once up to a Ctrl-Z, carriage returns dropped. Its length, or -1
 * when the file cannot be opened. Only for the benchmark. */
#include <stdio.h>

static long read_data(char* data, size_t cap) {
    FILE* f = fopen("Valtorix.dat", "rb");
    if (f == NULL) return -1;
    size_t n = 0;
    for (int c; (c = getc(f)) != EOF && c != 0x1A && n < cap;)
        if (c != '\r') data[n++] = (char)c;
    return (long)n;
}
