// The one way into Boost.Asio for this tree: 1.74's awaitable.hpp uses
// std::exchange without including <utility>, which breaks under -std=c++20.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace asio = boost::asio;
}
