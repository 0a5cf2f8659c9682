// The runtime's shim: builds the command line the entry point is given and
// hands its result back as the exit status.
#include <string>

#include "app/run.h"

int main(int argc, char** argv) {
    std::string cmdline;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmdline += ' ';
        cmdline += argv[i];
    }
    return WinMain(nullptr, nullptr, cmdline.c_str(), 0);
}
