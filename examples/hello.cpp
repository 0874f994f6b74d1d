// The guide's C++ example: a server and a client in one process, over
// loopback.  The client sends one packet, the server's side answers with the
// same bytes, and both end.  The port is 7000 unless given.
#include <chrono>
#include <cstdio>
#include <string>

#include "tamvex.hpp"

int main(int argc, char** argv) try {
    using namespace std::chrono_literals;
    std::string port = argc > 1 ? argv[1] : "7000";
    tamvex::Driver driver;  // DriverStart; a failure throws tamvex::StartError
    tamvex::Window window;
    tamvex::Channel listener = driver.listen(window, "demo." + port);
    // Synchronous: returns after the echo check and the handshake.
    tamvex::Channel client = driver.connect(window, "localhost." + port, "alpha");
    client.send("hello");  // a refused packet throws tamvex::SendError

    bool done = false;
    while (!done) {
        std::optional<tamvex::Notification> note = window.get(5s);
        if (!note) break;  // nothing within 5 s
        std::visit(tamvex::overloaded{
                       [](const tamvex::ClientJoined& joined) {
                           std::printf("channel %u joined\n", joined.channel.number());
                       },
                       [&](const tamvex::Data& data) {
                           if (data.owner == listener.id())  // the server side
                               data.channel.send(data.payload.bytes());
                           if (data.channel == client.id()) {  // the answer
                               std::string_view text = data.payload.text();
                               std::printf("answer: %.*s\n", static_cast<int>(text.size()), text.data());
                               done = true;
                           }
                       },
                       [](const auto&) {},  // the other notifications
                   },
                   *note);
    }  // each notification gave its buffer back as it went
    return done ? 0 : 1;
    // client, listener, window and driver end here, in that order
} catch (const tamvex::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
