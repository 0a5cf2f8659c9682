// A socat null-modem pair for tests, and a check for installed tools. The
// pair is ended by its pid when the object goes, on every path.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace testpty {

inline bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A socat null-modem: `near` is what the program opens, `far` the receiver.
struct NullModem {
    std::string near, far;
    pid_t pid = -1;
    NullModem(const std::string& dir) : near(dir + "/com1"), far(dir + "/far") {}
    ~NullModem() { stop(); }
    bool start() {
        ::unlink(far.c_str());
        pid = ::fork();
        if (pid == 0) {
            int n = ::open("/dev/null", O_RDWR);
            ::dup2(n, 0);
            ::dup2(n, 1);
            ::dup2(n, 2);
            ::execlp("socat", "socat", ("pty,raw,echo=0,link=" + near).c_str(),
                     ("pty,raw,echo=0,link=" + far).c_str(), (char*)nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (::access(far.c_str(), F_OK) == 0 && ::access(near.c_str(), F_OK) == 0) return true;
            ::usleep(10000);
        }
        return false;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Starts the pair and opens the receiver's end: its fd, or -1.
    int start_and_open_far() { return start() ? open_far() : -1; }
    // The receiver's end, raw: what arrives is read as it came.
    int open_far() const {
        int fd = ::open(far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios t{};
        if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
};

} // namespace testpty
