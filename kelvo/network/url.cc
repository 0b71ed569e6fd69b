/*
 * Splits a URL text into protocol, host, port and path and rebuilds an address from them. Parse
 * cuts the protocol off first, then looks for a port, and hands the pieces to the constructor only
 * if port and host pass their checks. A missing protocol or port takes the caller's default.
 */
#include "kelvo/network/url.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

const char *Url::kDefaultProtocol = "http";
const int Url::kDefaultPort = 80;

namespace {

// A non-empty text of decimal digits only, with a value that fits an int.
bool ParseUnsigned(const std::string &text, int *value) {
  // Nine digits at most keep the sum within an int: 999999999 is below 2147483647, while ten
  // digits could overflow.
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

bool IsNumber(const std::string &text) {
  if (text.empty()) return false;
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // anonymous namespace

Url::Url() : port_(0) {}

Url::Url(const std::string &protocol, const std::string &host,
         const std::string &path, int port)
    : protocol_(protocol), host_(host), path_(path), port_(port) {
  // Port 80 is left out of the address, so host h with path /x ends in h/x, but port 8080 gives
  // h:8080/x.
  if (port == kDefaultPort) {
    address_ = protocol + "://" + host + path;
  } else {
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", port);
    address_ = protocol + "://" + host + ":" + port_text + path;
  }
}

bool Url::ValidateHost(const std::string &host) {
  // A text such as 8080 alone has no separators and would end up as the host; it is refused here.
  return !host.empty() && !IsNumber(host);
}

Url *Url::Parse(const std::string &url, const std::string &default_protocol,
                int default_port) {
  if (url.empty()) return NULL;

  std::string protocol = default_protocol;
  std::string rest = url;
  const std::string::size_type separator = url.find("://");
  if (separator != std::string::npos) {
    protocol = url.substr(0, separator);
    rest = url.substr(separator + 3);
  }

  std::string host;
  std::string path;
  int port = default_port;
  const std::string::size_type colon = rest.find(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    const std::string::size_type slash = rest.find('/', colon);
    const std::string port_text =
        (slash == std::string::npos) ? rest.substr(colon + 1)
                                     : rest.substr(colon + 1, slash - colon - 1);
    // An empty port, as in host:/x, fails here instead of falling back to default_port.
    if (!ParseUnsigned(port_text, &port)) return NULL;
    if (slash != std::string::npos) path = rest.substr(slash);
  } else {
    const std::string::size_type slash = rest.find('/');
    if (slash != std::string::npos) {
      host = rest.substr(0, slash);
      path = rest.substr(slash);
    } else {
      host = rest;
    }
  }

  if (!ValidateHost(host)) return NULL;
  return new Url(protocol, host, path, port);
}
