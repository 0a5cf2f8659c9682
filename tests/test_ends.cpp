// The table of what a deadly signal must undo: run from a real signal
// handler, it undoes what open outputs added and nothing of those that
// closed or went; a full table refuses the next and keeps the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "output/ends.h"

namespace {

// What the undos did, written from the handler: a pipe is all it may use.
int g_noted = -1;
void note(intptr_t arg) {
    const char c = char(arg);
    if (::write(g_noted, &c, 1) != 1) ::_exit(5);
}

int g_count = 0;
void count(intptr_t) { ++g_count; }

// In a child, so that the handler and its signal are the child's: what the
// undos wrote, sorted.
std::string undone_at_signal(void (*scene)()) {
    int p[2];
    if (::pipe(p) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        g_noted = p[1];
        struct sigaction sa{};
        sa.sa_handler = [](int) { output_ends_at_signal(); };
        ::sigaction(SIGUSR1, &sa, nullptr);
        scene();
        ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char c;
    while (::read(p[0], &c, 1) == 1) got += c;
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed";
    std::sort(got.begin(), got.end());
    return got;
}

TEST(EndsAtSignal, UndoesWhatIsOpenAndNothingOfWhatClosedOrWent) {
    EXPECT_EQ(undone_at_signal([] {
                  EndAtSignal open_port, closed_port, replaced;
                  open_port.add(note, 'p');
                  closed_port.add(note, 'c');
                  closed_port.drop();
                  replaced.add(note, 'x');
                  replaced.add(note, 'r'); // a reopen: only the new one counts
                  {
                      EndAtSignal gone;
                      gone.add(note, 'g');
                  }
                  EndAtSignal later; // takes a slot given back
                  later.add(note, 'l');
                  ::raise(SIGUSR1);
              }),
              "lpr");
}

TEST(EndsAtSignal, AFullTableRefusesTheNextAndKeepsTheRest) {
    {
        std::vector<EndAtSignal> ends(kOutputEndsMax);
        for (EndAtSignal& e : ends) ASSERT_TRUE(e.add(count, 0));
        EndAtSignal one_more;
        EXPECT_FALSE(one_more.add(count, 0));
        g_count = 0;
        output_ends_at_signal();
        EXPECT_EQ(g_count, kOutputEndsMax);
        ends[3].drop();
        EXPECT_TRUE(one_more.add(count, 0)) << "a slot given back is not free again";
    }
    g_count = 0;
    output_ends_at_signal();
    EXPECT_EQ(g_count, 0) << "outputs gone are still undone";
}

} // namespace
