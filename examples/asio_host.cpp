// A host whose event loop is standalone Asio: the window waits in Asio's
// reactor through AsioWindow (asio_window.hpp, the guide's pattern).  A
// client and a server in one process exchange three packets and the
// program ends.  Built only where Asio's headers are (libasio-dev); tamvex
// itself does not depend on Asio.
//
//   tamvex_example_asio_cpp
#include <chrono>
#include <cstdio>
#include <string>

#include "asio_window.hpp"

int main(int argc, char** argv) try {
    using namespace std::chrono_literals;
    std::string port = argc > 1 ? argv[1] : "7001";
    tamvex::Driver driver;
    tamvex::Window window;
    tamvex::Channel listener = driver.listen(window, "asio." + port);
    tamvex::Channel client = driver.connect(window, "127.0.0.1." + port, "asio", {.async = true});

    asio::io_context io;
    int answers = 0;
    bool failed = false;
    auto on_note = tamvex::overloaded{
        [&](const tamvex::ConnectDone&) { client.send("ping 1"); },
        [&](const tamvex::ConnectFailed&) {
            failed = true;
            io.stop();
        },
        [&](const tamvex::LinkLost&) {
            failed = true;
            io.stop();
        },
        [&](const tamvex::Data& data) {
            if (data.owner == listener.id()) data.channel.send(data.payload.bytes());  // the server side
            if (data.channel != client.id()) return;
            std::string_view text = data.payload.text();
            std::printf("answer %d: %.*s\n", ++answers, static_cast<int>(text.size()), text.data());
            if (answers < 3) {
                client.send("ping " + std::to_string(answers + 1));
            } else {
                io.stop();
            }
        },
        [](const auto&) {},
    };
    AsioWindow notes(io, window, on_note);
    io.run_for(10s);  // bounded: the program ends even if no answer comes
    std::printf("%d of 3 answers\n", answers);
    return !failed && answers == 3 ? 0 : 1;
} catch (const tamvex::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
