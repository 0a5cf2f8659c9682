// Facts for the port's diagnostics on Linux. See explain.h.
#include "serial/explain.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool member_of(gid_t g) {
    if (::getegid() == g) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> gs(static_cast<size_t>(n));
    n = ::getgroups(n, gs.data());
    for (int i = 0; i < n; ++i)
        if (gs[size_t(i)] == g) return true;
    return false;
}

// The group a user would join to write the device: only when the device
// lets its group write and the user is not in that group yet.
std::string group_to_join(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0 || (st.st_mode & S_IWGRP) == 0 || member_of(st.st_gid)) return "";
    struct group* g = ::getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : "";
}

std::string command_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

PortFacts port_facts(const std::string& name, const std::string& line, PortStep step, const CommFailure& failure) {
    PortFacts f = common_port_facts(name, line, step, failure);
    f.denied = failure.os_error == EACCES || failure.os_error == EPERM;
    f.missing = failure.os_error == ENOENT || failure.os_error == ENODEV || failure.os_error == ENXIO;
    if (f.denied) f.group = group_to_join(failure.path);
    if (failure.cause == CommCause::HELD_LOCK && failure.holder_pid > 0) f.holder = command_of(failure.holder_pid);
    return f;
}
