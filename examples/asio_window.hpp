// Standalone Asio glue for a tamvex window: the guide's pattern, whole.
#pragma once

#include <unistd.h>

#include <asio.hpp>
#include <utility>

#include "tamvex.hpp"

// Calls on_note for every notification, from the io_context's threads.
template <class Handler>
class AsioWindow {
 public:
  AsioWindow(asio::io_context& io, tamvex::Window& window, Handler on_note)
      : window_(window), fd_(io, ::dup(window.fd())), on_note_(std::move(on_note)) { Arm(); }

 private:
  void Arm() {
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& error) {
      if (error) return;  // cancelled: the AsioWindow is going
      while (auto note = window_.try_get()) std::visit(on_note_, *note);
      Arm();
    });
  }
  tamvex::Window& window_;
  asio::posix::stream_descriptor fd_;
  Handler on_note_;
};
