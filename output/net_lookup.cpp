// Looking a host name up on a thread of its own. See net_lookup.h.
#include "output/net_lookup.h"

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

// Shared by the owner and the thread; the last one to let go frees it.
struct NetLookup::Job {
    std::mutex m;
    NetPoller* wake = nullptr; // null once the owner forgot the lookup
    bool done = false;
    std::vector<NetAddress> addresses;
    std::string why;
};

namespace {

// Runs on the lookup's thread: nothing here but the job.
void look_up(const std::string& host, uint16_t port, bool stream, std::vector<NetAddress>* out, std::string* why) {
    if (!net_start()) {
        *why = "the sockets cannot be used";
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        *why = ::gai_strerror(rc);
        return;
    }
    for (const addrinfo* i = res; i != nullptr; i = i->ai_next) {
        if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) || i->ai_addrlen > sizeof(NetAddress::raw)) continue;
        NetAddress a;
        std::memcpy(a.raw, i->ai_addr, i->ai_addrlen);
        a.len = uint32_t(i->ai_addrlen);
        a.v6 = i->ai_family == AF_INET6;
        out->push_back(a);
    }
    ::freeaddrinfo(res);
    if (out->empty()) *why = "no IPv4 or IPv6 address";
}

} // namespace

void NetLookup::start(const std::string& host, uint16_t port, bool stream, NetPoller* wake) {
    forget();
    auto job = std::make_shared<Job>();
    job->wake = wake;
    job_ = job;
    try {
        std::thread([job, host, port, stream] {
            std::vector<NetAddress> found;
            std::string why;
            look_up(host, port, stream, &found, &why);
            std::lock_guard<std::mutex> hold(job->m);
            job->addresses.swap(found);
            job->why.swap(why);
            job->done = true;
            if (job->wake != nullptr) net_poller_wake(job->wake);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the answer is there at once, and is a failure.
        std::lock_guard<std::mutex> hold(job->m);
        job->why = std::string("no thread for the lookup: ") + e.what();
        job->done = true;
        if (wake != nullptr) net_poller_wake(wake);
    }
}

bool NetLookup::take(std::vector<NetAddress>* addresses, std::string* why) {
    if (job_ == nullptr) return false;
    {
        std::lock_guard<std::mutex> hold(job_->m);
        if (!job_->done) return false;
        addresses->swap(job_->addresses);
        why->swap(job_->why);
        job_->wake = nullptr;
    }
    job_.reset();
    return true;
}

void NetLookup::forget() {
    if (job_ == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(job_->m);
        job_->wake = nullptr;
    }
    job_.reset();
}
