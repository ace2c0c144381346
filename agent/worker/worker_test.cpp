// Which failures a retry may mend, with errors as the code that raises them raises them.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/collect/api.hpp"
#include "agent/worker/worker.hpp"
#include "base/error.hpp"
#include "core/recipe.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::worker {
namespace {

std::exception_ptr raised(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(RetryCanHelp, BadInputFailsForGoodWhatAPeerDidOnceMayPass) {
  const core::urlsafe::Resolver nothing = [](const std::string&, int) {
    return std::vector<std::string>{};
  };
  const struct {
    const char* what;
    std::function<void()> action;
    bool retry;
  } cases[] = {
      {"a recipe that does not validate", [] { core::recipe::from_dict(Json::object()); }, false},
      {"a refused scheme", [] { core::urlsafe::assert_safe_url("file:///etc/passwd"); }, false},
      {"a private address", [] { core::urlsafe::assert_safe_url("http://10.1.2.3/"); }, false},
      {"a payload of the wrong shape", [] { throw ValueError("collect job channel_id 없음"); },
       false},
      {"a host name that did not resolve",
       [&] { core::urlsafe::assert_safe_url("https://news.example/", nothing); }, true},
      {"an API answer that is not JSON",
       [] { throw collect::api::AnswerError("the API response from x is not valid JSON"); }, true},
      {"a server error", [] { throw HTTPError(503, "busy"); }, true},
      {"a time limit", [] { throw TimeoutError("navigate: 30000 ms"); }, true},
      {"anything else", [] { throw std::runtime_error("?"); }, true},
  };
  for (const auto& c : cases) {
    const std::exception_ptr error = raised(c.action);
    ASSERT_TRUE(error) << c.what << ": nothing was raised";
    EXPECT_EQ(_retry_can_help(error), c.retry) << c.what;
  }
}

}  // namespace
}  // namespace brimlet::worker
