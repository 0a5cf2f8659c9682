// Busy-polling reference: the replay read literally, with the pause as
// back-to-back clock() readings and the queue wait as back-to-back status
// queries. Only for the benchmark, to measure against; never shipped.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    struct termios keys{};
    if (::tcgetattr(0, &keys) == 0) { // a key without Enter, as the console gives it
        keys.c_lflag &= ~(ICANON | ECHO);
        ::tcsetattr(0, TCSANOW, &keys);
    }
    FILE* in = std::fopen("Valtorix.dat", "rb");
    int port = ::open(std::getenv("COM1"), O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios t{};
    ::tcgetattr(port, &t);
    ::cfmakeraw(&t);
    ::cfsetospeed(&t, B4800);
    ::tcsetattr(port, TCSANOW, &t);
    char buf[1024];
    int len = 0;
    for (;;) {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != 0x1A) {
            if (c == '\r') continue;
            if (c == '#' || len == 1024) {
                int q;
                do { ::ioctl(port, TIOCOUTQ, &q); } while (q != 0);
                std::printf(::write(port, buf, size_t(len)) > 0 ? "+" : "-");
                len = 0;
                clock_t clck = std::clock();
                while ((std::clock() - clck) * 1000 / CLOCKS_PER_SEC < 1200) {}
                if (c == '#') continue;
            }
            buf[len++] = char(c);
            std::printf("%c", c);
            struct pollfd pf{0, POLLIN, 0};
            if (::poll(&pf, 1, 0) > 0) return 0;
        }
        std::rewind(in);
    }
}
