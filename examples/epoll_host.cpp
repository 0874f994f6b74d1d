// A host with an event loop of its own, in C++: the window's descriptor sits
// in an epoll set next to a timerfd.  A client sends a packet on every tick,
// the server side of the same process sends each one back, and the program
// ends after five answers.  Nothing here blocks except epoll_wait.  The same
// program as epoll_host.c.
//
//   tamvex_example_epoll_cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tamvex.hpp"

namespace {

constexpr int kAnswersWanted = 5, kTicksAllowed = 50, kTickMs = 100;

// A loopback port that was free a moment ago, so the example never collides
// with a server already running here.
int free_port() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof sa;
    int fd = socket(AF_INET, SOCK_STREAM, 0), port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A descriptor of the host's own, closed with the object.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int main() try {
    tamvex::Driver driver;
    tamvex::Window window;
    std::string port = std::to_string(free_port());
    tamvex::Channel listener = driver.listen(window, "echo." + port);
    // Asynchronous, so that the loop never waits inside the library: the
    // outcome arrives as ConnectDone or ConnectFailed.
    tamvex::Channel client = driver.connect(window, "127.0.0.1." + port, "ticker", {.async = true});

    Fd ep{epoll_create1(EPOLL_CLOEXEC)};
    Fd timer{timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)};
    itimerspec every{};
    every.it_interval.tv_nsec = every.it_value.tv_nsec = kTickMs * 1000000L;
    timerfd_settime(timer.fd, 0, &every, nullptr);
    // Level-triggered: the window's descriptor stays readable while any
    // message waits, so a loop that drains it can never miss one.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = window.fd();
    epoll_ctl(ep.fd, EPOLL_CTL_ADD, window.fd(), &ev);
    ev.data.fd = timer.fd;
    epoll_ctl(ep.fd, EPOLL_CTL_ADD, timer.fd, &ev);

    bool connected = false, failed = false;
    int sent = 0, answers = 0, ticks = 0;
    auto on_note = tamvex::overloaded{
        [&](const tamvex::ConnectDone&) { connected = true; },
        [&](const tamvex::ConnectFailed&) { failed = true; },
        [&](const tamvex::LinkLost&) { failed = true; },
        [&](const tamvex::Data& data) {
            if (data.owner == listener.id() && !data.channel.try_send(data.payload.bytes()))  // the server side
                failed = true;
            if (data.channel == client.id()) {
                std::string_view text = data.payload.text();
                std::printf("answer %d: %.*s\n", ++answers, static_cast<int>(text.size()), text.data());
                std::fflush(stdout);
            }
        },
        [](const auto&) {},
    };
    while (!failed && answers < kAnswersWanted && ticks < kTicksAllowed) {
        epoll_event ready[2];
        int n = epoll_wait(ep.fd, ready, 2, -1);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == timer.fd) {
                std::uint64_t expirations;
                if (read(timer.fd, &expirations, sizeof expirations) > 0) ++ticks;
                if (connected && sent == answers)  // one packet in flight at a time
                    client.send("tick " + std::to_string(++sent));
                continue;
            }
            while (auto note = window.try_get()) std::visit(on_note, *note);  // take all that waits
        }
    }
    client.close();
    listener.close();
    std::printf("%d of %d answers in %d ticks\n", answers, kAnswersWanted, ticks);
    return answers == kAnswersWanted ? 0 : 1;
} catch (const tamvex::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
