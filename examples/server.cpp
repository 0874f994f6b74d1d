// The smallest useful tamvex server, in C++: it listens on the port in its
// channel name, sends every packet back to the client it came from, and ends
// when its first client leaves.  The same program as server.c.
//
//   tamvex_example_server_cpp srv.7000
#include <cctype>
#include <cstdio>
#include <string_view>

#include "tamvex.hpp"

// Names and data come from the network: never print them raw.
static void print_safe(std::string_view text) {
    for (char c : text) std::putchar(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
}

int main(int argc, char** argv) try {
    const char* name = argc > 1 ? argv[1] : "srv.7000";
    tamvex::Driver driver;  // throws tamvex::StartError with the reason
    tamvex::Window window;
    tamvex::Channel listener = driver.listen(window, name);
    std::printf("listening as %s on channel %u\n", name, listener.number());
    std::fflush(stdout);

    int served = 0;
    bool running = true;
    while (running) {
        std::optional<tamvex::Notification> note = window.get();  // without limit
        if (!note) break;
        std::visit(tamvex::overloaded{
                       [](const tamvex::ClientJoined& joined) {
                           std::printf("client '");
                           print_safe(joined.name);
                           std::printf("' joined on channel %u\n", joined.channel.number());
                       },
                       [&](const tamvex::Data& data) {
                           std::printf("channel %u: %zu bytes, sent back\n", data.channel.number(),
                                       data.payload.size());
                           if (data.channel.try_send(data.payload.bytes())) ++served;
                       },
                       [&](const tamvex::LinkLost& lost) {
                           std::printf("channel %u: the client left\n", lost.channel.number());
                           running = false;
                       },
                       [](const auto&) {},
                   },
                   *note);
        std::fflush(stdout);
    }  // every buffer went back with its notification
    listener.close();  // also closes the channels it accepted
    std::printf("served %d packet(s)\n", served);
    return 0;
} catch (const tamvex::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
