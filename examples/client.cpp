// The smallest useful tamvex client, in C++: it connects to a server, sends
// one packet, prints the answer and closes.  The exit status tells whether
// the answer was the packet itself, as the example server sends it.  The
// same program as client.c.
//
//   tamvex_example_client_cpp localhost.7000 "hello"
#include <chrono>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "tamvex.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const char* server = argc > 1 ? argv[1] : "localhost.7000";
    std::string_view text = argc > 2 ? argv[2] : "hello";
    try {
        tamvex::Driver driver;
        tamvex::Window window;
        tamvex::Channel channel;
        try {
            // Synchronous: returns once the server's host answered an ICMP
            // echo and the handshake is done.
            channel = driver.connect(window, server, "example");
        } catch (const tamvex::OpenError& e) {
            std::fprintf(stderr, "%s\n", e.what());  // "could not connect to ...: why"
            return 1;
        }
        std::printf("connected to %s on channel %u\n", server, channel.number());
        channel.send(text);  // a refusal throws tamvex::SendError

        int answered = 0;
        bool lost = false;
        while (!lost && answered == 0) {
            std::optional<tamvex::Notification> note = window.get(5s);
            if (!note) break;  // nothing within 5 s
            if (const auto* data = std::get_if<tamvex::Data>(&*note)) {
                std::string_view got = data->payload.text();
                std::printf("answer: %zu bytes: ", got.size());
                for (char c : got) std::putchar(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
                std::putchar('\n');
                answered = got == text ? 1 : -1;
            } else if (std::holds_alternative<tamvex::LinkLost>(*note)) {
                lost = true;
            }
        }
        return answered == 1 ? 0 : 1;
    } catch (const tamvex::Error& e) {  // the driver did not start, a refused packet
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
