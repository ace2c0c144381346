#include "agent/store/credstore.hpp"

#include <gtest/gtest.h>

namespace brimlet::store::credstore {
namespace {

TEST(HostOf, OneKeyPerSiteWhateverTheAddressLooksLike) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://news.example.com/list?page=1", "news.example.com"},
      {"HTTPS://User:Pw@WWW.News.Example.com:8443/login", "news.example.com"},
      {"https://www.www.example.com/", "www.example.com"},
      {"http://example.com", "example.com"},
      {"https://wwwexample.com/", "wwwexample.com"},
      {"https://a@b@Example.com/x", "example.com"},
      // No network location: the whole text, path and all; a port still goes.
      {"Example.com/Login", "example.com/login"},
      {"www.example.com:8080/login", "example.com"},
      {"example.com", "example.com"},
      {"//cdn.example.com/a", "cdn.example.com"},
      {"mailto:Someone@Example.com", "example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(host_of(c.url), c.host);
  }
}

}  // namespace
}  // namespace brimlet::store::credstore
