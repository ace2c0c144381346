#include "agent/collect/urlgate.hpp"

#include <utility>

#include "base/async.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::collect::urlgate {

boost::asio::awaitable<void> assert_safe_url(std::string url) {
  // Named, not a temporary inside co_await (GCC 12, see base/async.hpp).
  auto check = [url = std::move(url)] { core::urlsafe::assert_safe_url(url); };
  auto checked = base::run_blocking(std::move(check));
  co_await std::move(checked);
}

}  // namespace brimlet::collect::urlgate
