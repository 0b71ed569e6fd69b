/*
 * Runs URL parsing over two tables, one of inputs that must yield no object and one of inputs
 * whose parsed parts are compared field by field. Url::Parse hands back a pointer that UniquePtr
 * takes over, so a rejected input shows up as an invalid pointer. The last checks pin the default
 * constants that the first table is parsed with.
 */
#include <gtest/gtest.h>

#include "kelvo/network/url.h"
#include "kelvo/util/pointer.h"

namespace {

struct UrlCase {
  const char *input;
  const char *default_protocol;
  int default_port;
  const char *protocol;
  const char *host;
  const char *path;
  const char *address;
  int port;
};

}  // anonymous namespace

TEST(T_Url, Rejected) {
  const char *inputs[] = {
    "", "1234", "ws://abc.def.ghi:invalid/the/path", "://",
    "dsaas:/dsffsd/asdas", ":/:/:/:/:/", "/:/", "////::::::////", "/", ":",
  };
  for (unsigned i = 0; i < sizeof(inputs) / sizeof(inputs[0]); ++i) {
    UniquePtr<Url> url(Url::Parse(inputs[i], Url::kDefaultProtocol,
                                  Url::kDefaultPort));
    EXPECT_FALSE(url.IsValid()) << inputs[i];
  }
}

TEST(T_Url, Accepted) {
  const UrlCase cases[] = {
    {"localhost", "http", 80, "http", "localhost", "", "http://localhost", 80},
    {"192.168.0.1", "http", 80, "http", "192.168.0.1", "",
     "http://192.168.0.1", 80},
    {"https://localhost", "http", 80, "https", "localhost", "",
     "https://localhost", 80},
    {"host", "portocol", 2345, "portocol", "host", "", "portocol://host:2345",
     2345},
    {"abc.def.ghi/some/path", "http", 80, "http", "abc.def.ghi", "/some/path",
     "http://abc.def.ghi/some/path", 80},
    {"ws://abc.def.ghi:1234", "http", 80, "ws", "abc.def.ghi", "",
     "ws://abc.def.ghi:1234", 1234},
    {"file://abc.def.ghi/the/path", "http", 80, "file", "abc.def.ghi",
     "/the/path", "file://abc.def.ghi/the/path", 80},
    {"ws://abc.def.ghi:1234/the/path", "http", 80, "ws", "abc.def.ghi",
     "/the/path", "ws://abc.def.ghi:1234/the/path", 1234},
    // Port 80 never shows in the address, whatever the protocol.
    {"https://abc.def.ghi:80/x", "http", 80, "https", "abc.def.ghi", "/x",
     "https://abc.def.ghi/x", 80},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const UrlCase &c = cases[i];
    UniquePtr<Url> url(Url::Parse(c.input, c.default_protocol, c.default_port));
    // This has to be an ASSERT, as the lines below dereference the pointer.
    ASSERT_TRUE(url.IsValid()) << c.input;
    EXPECT_EQ(c.protocol, url->protocol()) << c.input;
    EXPECT_EQ(c.host, url->host()) << c.input;
    EXPECT_EQ(c.path, url->path()) << c.input;
    EXPECT_EQ(c.address, url->address()) << c.input;
    EXPECT_EQ(c.port, url->port()) << c.input;
  }
  EXPECT_STREQ("http", Url::kDefaultProtocol);
  EXPECT_EQ(80, Url::kDefaultPort);
}
