// A client connection the server core hands over as it is accepted, for an
// address that speaks HTTP its own way (the apps address relays bytes as
// they come, both ways). Included only by the units that use Asio anyway.
#pragma once

#include <memory>

// Asio's headers use std::exchange without including <utility> (GCC 12,
// C++20), so it comes first; sorting would put it after them.
// clang-format off
#include <utility>
#include <boost/asio/ip/tcp.hpp>
// clang-format on

namespace vorn::local {

struct TakenConnection {
  /// Served by one I/O thread: every handler of its operations runs there.
  boost::asio::ip::tcp::socket socket;
  /// Held as long as the connection lives: the server counts it towards
  /// its limit of connections until this is let go.
  std::shared_ptr<void> slot;
};

}  // namespace vorn::local
