#pragma once
// The URL gate (core::urlsafe) for addresses that a browser is about to open. The check
// looks host names up, which blocks: it runs on the shared pool while the calling task
// waits, so that the task's event loop goes on serving other tasks.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace brimlet::collect::urlgate {

// core::urlsafe::assert_safe_url on the shared pool: UnsafeUrlError (or the plain
// ValueError of a malformed URL) when the address may not be opened.
boost::asio::awaitable<void> assert_safe_url(std::string url);

}  // namespace brimlet::collect::urlgate
