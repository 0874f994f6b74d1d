// A C++ host built against an installed tamvex: it tells which library it
// runs with, and starts and ends the driver through tamvex.hpp.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tamvex.hpp"

int main() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::size_t path = line.find('/');
        if (path != std::string::npos && line.find("/libtamvex.so", path) != std::string::npos) {
            std::printf("library: %s\n", line.c_str() + path);
            break;
        }
    }
    try {
        tamvex::Window window;
        if (window.fd() < 0) {
            std::puts("host: no window");
            return 1;
        }
        try {
            tamvex::Driver driver;
        } catch (const tamvex::StartError& e) {
            // Without an ICMP socket the reason says so.
            if (std::strstr(e.what(), "ICMP socket") != nullptr) {
                std::printf("SKIP: %s\n", e.what());
                return 0;
            }
            throw;
        }
    } catch (const tamvex::Error& e) {
        std::printf("host: %s\n", e.what());
        return 1;
    }
    std::puts("host: ok");
    return 0;
}
