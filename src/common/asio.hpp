// The one way into Boost.Asio for this tree: 1.74's awaitable.hpp uses
// std::exchange without including <utility>, which breaks under -std=c++20.
#pragma once

#include <utility>

// 1.74 also looks only for clang's old coroutines TS, so clang (used for the
// libFuzzer build) needs to be told that standard coroutines are there.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace asio = boost::asio;
}
