/*
 * Turns host names into sets of IP addresses and takes URLs apart so that an address can replace
 * the name. Resolver::ResolveMany is the common path: it answers literals itself, passes the rest
 * to the DoResolve of the concrete resolver, then bounds life times, checks addresses and applies
 * the throttle. CaresResolver asks name servers, HostfileResolver reads a hosts file, and
 * NormalResolver tries the file first and DNS for the names left over. The outcome is a Host with
 * a deadline. The code here takes no lock around a resolver's channel, file handle or domains, so
 * callers must not use one resolver concurrently.
 */
#include "kelvo/network/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace dns {

// The code is the index, so the texts must stay in the order of the Failures values. The extra
// slot leaves room for kFailNumEntries itself; a larger value would read outside the array.
const char *Code2Ascii(const Failures error) {
  static const char *texts[kFailNumEntries + 1] = {
    "OK",
    "invalid resolver addresses",
    "DNS query timeout",
    "invalid host name to resolve",
    "unknown host name",
    "malformed DNS request",
    "no IP address for host",
    "internal error, not yet resolved",
    "unknown name resolving error",
    "no text",
  };
  return texts[error];
}

namespace {

// Start of the host part of a URL, or npos: the host begins after the first
// "//" (user information skipped) and must not be empty.
std::string::size_type FindHost(const std::string &url,
                                std::string::size_type *end) {
  // Three characters are the least that can hold the two slashes and a host. The check also keeps
  // the unsigned size() - 2 below from wrapping around.
  if (url.size() < 3) return std::string::npos;
  std::string::size_type pos = url.find("//");
  if (pos == std::string::npos || pos >= url.size() - 2)
    return std::string::npos;
  std::string::size_type begin = pos + 2;
  const std::string::size_type slash = url.find('/', begin);
  const std::string::size_type at = url.find('@', begin);
  if (at != std::string::npos && (slash == std::string::npos || at < slash))
    begin = at + 1;
  if (begin >= url.size()) return std::string::npos;
  std::string::size_type e;
  if (url[begin] == '[') {
    const std::string::size_type close = url.find(']', begin);
    if (close == std::string::npos) return std::string::npos;
    e = close + 1;
  } else {
    e = url.find_first_of(":/", begin);
    if (e == std::string::npos) e = url.size();
  }
  if (e == begin) return std::string::npos;
  *end = e;
  return begin;
}

}  // anonymous namespace

std::string ExtractHost(const std::string &url) {
  std::string::size_type end;
  const std::string::size_type begin = FindHost(url, &end);
  if (begin == std::string::npos) return "";
  return url.substr(begin, end - begin);
}

// Goes on where FindHost stopped: there is a port only if the character right after the host is a
// colon and something follows it. The port runs to the next slash or the end of the URL, and a
// character other than a digit makes the result empty.
std::string ExtractPort(const std::string &url) {
  std::string::size_type end;
  const std::string::size_type begin = FindHost(url, &end);
  if (begin == std::string::npos) return "";
  if (end + 1 >= url.size() || url[end] != ':') return "";
  std::string::size_type port_end = url.find('/', end + 1);
  if (port_end == std::string::npos) port_end = url.size();
  const std::string port = url.substr(end + 1, port_end - end - 1);
  if (port.empty()) return "";
  for (unsigned i = 0; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return "";
  }
  return port;
}

std::string RewriteUrl(const std::string &url, const std::string &ip) {
  std::string::size_type end;
  const std::string::size_type begin = FindHost(url, &end);
  if (begin == std::string::npos) return url;
  std::string result = url;
  result.replace(begin, end - begin, ip);
  return result;
}

// Undoes the brackets that ResolveMany puts around IPv6 addresses. "[::1]" has 5 characters, so
// substr(1, 3) leaves "::1"; text without both brackets passes through.
std::string StripIp(const std::string &decorated_ip) {
  if (decorated_ip.size() >= 2 && decorated_ip[0] == '[' &&
      decorated_ip[decorated_ip.size() - 1] == ']') {
    return decorated_ip.substr(1, decorated_ip.size() - 2);
  }
  return decorated_ip;
}

// FindHost needs the double slash, so a bare proxy such as cache:3128 gets a scheme. DIRECT and
// the empty string are not addresses and stay as they are. The schemes are compared ignoring case,
// DIRECT exactly.
std::string AddDefaultScheme(const std::string &proxy) {
  const bool ignore_case = true;
  if (HasPrefix(proxy, "http://", ignore_case) ||
      HasPrefix(proxy, "https://", ignore_case) || proxy == "DIRECT" ||
      proxy.empty()) {
    return proxy;
  }
  return "http://" + proxy;
}

//------------------------------------------------------------------------------

atomic_int64 Host::global_id_ = 0;

// A default Host is not an answer yet: its status makes IsValid false, and a deadline of 0 lies in
// the past. The id comes from a counter shared by all hosts, hence the atomic addition.
Host::Host()
    : deadline_(0),
      id_(atomic_xadd64(&global_id_, 1)),
      status_(kFailNotYetResolved) {}

Host::Host(const Host &other) { CopyFrom(other); }

Host &Host::operator=(const Host &other) {
  if (&other == this) return *this;
  CopyFrom(other);
  return *this;
}

// Copies the id too, so a copy still counts as the same resolution. The copy constructor and the
// assignment both go through here; a new field has to be added in this place or copies will lack
// it.
void Host::CopyFrom(const Host &other) {
  deadline_ = other.deadline_;
  id_ = other.id_;
  ipv4_addresses_ = other.ipv4_addresses_;
  ipv6_addresses_ = other.ipv6_addresses_;
  name_ = other.name_;
  status_ = other.status_;
}

// Prolongs an answer without asking again. The original stays as it is, and the result gets an id
// of its own, so the two can be told apart although their addresses are equal.
Host Host::ExtendDeadline(const Host &original, unsigned seconds_from_now) {
  Host new_host(original);
  new_host.id_ = atomic_xadd64(&global_id_, 1);
  new_host.deadline_ = time(NULL) + seconds_from_now;
  return new_host;
}

// Ignores id and deadline, so a refreshed answer with the same name and addresses is equivalent. A
// failed host is not equivalent even to itself, because both sides must be kFailOk.
bool Host::IsEquivalent(const Host &other) const {
  return (status_ == kFailOk) && (other.status_ == kFailOk) &&
         (name_ == other.name_) &&
         (ipv4_addresses_ == other.ipv4_addresses_) &&
         (ipv6_addresses_ == other.ipv6_addresses_);
}

// The second of the deadline still counts: with a deadline of 100 the host is good at 100 and
// expired at 101.
bool Host::IsExpired() const {
  const time_t now = time(NULL);
  assert(now != static_cast<time_t>(-1));
  return deadline_ < now;
}

bool Host::IsValid() const {
  if (status_ != kFailOk) return false;
  // ResolveMany turns a success without addresses into kFailNoAddress, so this fires on a broken
  // invariant and not on bad DNS data.
  assert(!ipv4_addresses_.empty() || !ipv6_addresses_.empty());
  return !IsExpired();
}

// Falls back to the other family if the preferred one is empty, so a valid host yields at least
// one address. The result is a reference into this Host and must not be used after the host is
// gone.
const std::set<std::string> &Host::ViewBestAddresses(
    IpPreference preference) const {
  if (preference == kIpPreferV6)
    return ipv6_addresses_.empty() ? ipv4_addresses_ : ipv6_addresses_;
  return ipv4_addresses_.empty() ? ipv6_addresses_ : ipv4_addresses_;
}

//------------------------------------------------------------------------------

Resolver::Resolver(const bool ipv4_only, const unsigned retries,
                   const unsigned timeout_ms)
    : ipv4_only_(ipv4_only),
      retries_(retries),
      timeout_ms_(timeout_ms),
      throttle_(0),
      min_ttl_(kDefaultMinTtl),
      max_ttl_(kDefaultMaxTtl) {
  // Seeds the generator with which ResolveMany chooses the surplus addresses to drop. While
  // throttle_ is 0, nothing is dropped.
  prng_.InitLocaltime();
}

bool Resolver::IsIpv4Address(const std::string &address) {
  if (address.empty()) return false;
  for (unsigned i = 0; i < address.size(); ++i) {
    if ((address[i] < '0' || address[i] > '9') && address[i] != '.')
      return false;
  }
  const std::vector<std::string> octets = SplitString(address, '.');
  if (octets.size() != 4) return false;
  for (unsigned i = 0; i < 4; ++i) {
    if (octets[i].empty() || octets[i].size() > 3) return false;
    if (String2Uint64(octets[i]) > 255) return false;
  }
  return true;
}

// Only the character set is checked; a malformed answer that passes is
// caught where the address is used.
bool Resolver::IsIpv6Address(const std::string &address) {
  for (unsigned i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
          (c >= 'A' && c <= 'F') || c == ':'))
      return false;
  }
  return true;
}

Host Resolver::Resolve(const std::string &name) {
  std::vector<std::string> names;
  names.push_back(name);
  std::vector<Host> hosts;
  ResolveMany(names, &hosts);
  // ResolveMany appends one host for each name, also on failure, so hosts[0] exists and its status
  // tells the outcome.
  return hosts[0];
}

// Appends one Host per name in the order of names and leaves entries already in *hosts alone. The
// local vectors share the index of names, and DoResolve fills the slots whose skip flag is false.
// What it reports is raw; the last loop checks it and builds the hosts.
void Resolver::ResolveMany(const std::vector<std::string> &names,
                           std::vector<Host> *hosts) {
  const unsigned num = names.size();
  if (num == 0) return;

  std::vector<std::vector<std::string> > ipv4_addresses(num);
  std::vector<std::vector<std::string> > ipv6_addresses(num);
  std::vector<Failures> failures(num, kFailOk);
  std::vector<unsigned> ttls(num, 0);
  std::vector<std::string> fqdns(num);
  std::vector<bool> skip(num, false);

  // Literals and empty names are answered without asking anybody.
  const size_t first = hosts->size();
  for (unsigned i = 0; i < num; ++i) {
    const std::string &name = names[i];
    Host host;
    if (name.empty()) {
      host.name_ = name;
      host.status_ = kFailInvalidHost;
      skip[i] = true;
    } else if (IsIpv4Address(name)) {
      host.name_ = name;
      host.ipv4_addresses_.insert(name);
      host.status_ = kFailOk;
      // A literal can't go stale, so it gets the longest life time allowed.
      host.deadline_ = time(NULL) + max_ttl_;
      skip[i] = true;
    } else if (name.size() > 2 && name[0] == '[' &&
               name[name.size() - 1] == ']') {
      // Stored with its brackets, which matches the form given to resolved IPv6 addresses below.
      host.name_ = name;
      host.ipv6_addresses_.insert(name);
      host.status_ = kFailOk;
      host.deadline_ = time(NULL) + max_ttl_;
      skip[i] = true;
    }
    // Names still to be resolved get a placeholder here, so that slot first + i exists when the
    // second loop writes to it.
    hosts->push_back(host);
  }

  DoResolve(names, skip, &ipv4_addresses, &ipv6_addresses, &failures, &ttls,
            &fqdns);

  for (unsigned i = 0; i < num; ++i) {
    if (skip[i]) continue;
    Host host;
    // The name as the resolver reports it, which can differ from the one asked for, for example
    // after a search domain was appended.
    host.name_ = fqdns[i];
    host.status_ = failures[i];
    unsigned effective_ttl = ttls[i];
    // A life time of 0 is raised to min_ttl_ and one beyond max_ttl_ is cut, so a record can
    // neither cause constant queries nor pin an address for too long. Failed look-ups get a
    // deadline as well.
    if (effective_ttl < min_ttl_) {
      effective_ttl = min_ttl_;
    } else if (effective_ttl > max_ttl_) {
      effective_ttl = max_ttl_;
    }
    host.deadline_ = time(NULL) + effective_ttl;

    if (host.status_ == kFailOk) {
      for (unsigned j = 0; j < ipv4_addresses[i].size(); ++j) {
        if (IsIpv4Address(ipv4_addresses[i][j])) {
          host.ipv4_addresses_.insert(ipv4_addresses[i][j]);
        } else {
          LogKelvo(kLogDns, kLogDebug | kLogSyslogWarn,
                   "host name %s resolves to invalid IPv4 address %s",
                   names[i].c_str(), ipv4_addresses[i][j].c_str());
        }
      }
      for (unsigned j = 0; j < ipv6_addresses[i].size(); ++j) {
        if (IsIpv6Address(ipv6_addresses[i][j])) {
          // With brackets the address fits into a URL as it is; bare colons would be mistaken for
          // the start of a port.
          host.ipv6_addresses_.insert("[" + ipv6_addresses[i][j] + "]");
        } else {
          LogKelvo(kLogDns, kLogDebug | kLogSyslogWarn,
                   "host name %s resolves to invalid IPv6 address %s",
                   names[i].c_str(), ipv6_addresses[i][j].c_str());
        }
      }
      // Has to come after both loops, since dropping invalid addresses may leave nothing. Without
      // it the assertion in IsValid could fire.
      if (host.ipv4_addresses_.empty() && host.ipv6_addresses_.empty())
        host.status_ = kFailNoAddress;

      if (throttle_ > 0) {
        // Drops randomly picked addresses until throttle_ are left, separately for each family: 5
        // addresses and a throttle of 2 take three rounds. The random choice keeps clients from
        // all settling on the same few servers. A set has no access by index, hence std::advance.
        while (host.ipv4_addresses_.size() > throttle_) {
          std::set<std::string>::iterator it = host.ipv4_addresses_.begin();
          std::advance(it, prng_.Next(host.ipv4_addresses_.size()));
          host.ipv4_addresses_.erase(it);
        }
        while (host.ipv6_addresses_.size() > throttle_) {
          std::set<std::string>::iterator it = host.ipv6_addresses_.begin();
          std::advance(it, prng_.Next(host.ipv6_addresses_.size()));
          host.ipv6_addresses_.erase(it);
        }
      }
    }
    (*hosts)[first + i] = host;
  }
}

//------------------------------------------------------------------------------

namespace {

// Numbers of the DNS protocol that go out in the query. ResourceRecord below stays inside this
// file and selects the parser for the answer.
const int kDnsClassIn = 1;
const int kDnsTypeA = 1;
const int kDnsTypeAaaa = 28;

enum ResourceRecord {
  kRrA = 0,
  kRrAaaa,
};

// State of one query (one name and address family) until its callback ran.
struct QueryInfo {
  // Starts as an unfinished failure that carries the asked name, so a query that ends badly still
  // has a name to report.
  QueryInfo(std::vector<std::string> *a, const std::string &n,
            const ResourceRecord r)
      : addresses(a),
        complete(false),
        fqdn(n),
        name(n),
        record(r),
        status(kFailOther),
        ttl(0) {}

  // Borrowed: points at this name's slot in the caller's result vector, which must not be resized
  // while the query runs.
  std::vector<std::string> *addresses;
  bool complete;
  std::string fqdn;
  std::string name;
  ResourceRecord record;
  Failures status;
  unsigned ttl;
};

// Succeeds only if *addr holds at least one address at the end. *fqdn gets the name from the
// answer and *ttl the smallest life time among the records, so 300 and 60 seconds give 60.
Failures ParseAnswer(const ResourceRecord rr, unsigned char *answer,
                     const int answer_length, std::vector<std::string> *addr,
                     unsigned *ttl, std::string *fqdn) {
  struct hostent *host_entry = NULL;
  struct ares_addrttl records_a[CaresResolver::kMaxAddresses];
  struct ares_addr6ttl records_aaaa[CaresResolver::kMaxAddresses];
  // Goes in as the capacity of the record arrays and comes back as the number of entries filled,
  // so it must match their size.
  int naddrttls = CaresResolver::kMaxAddresses;
  int retval;
  if (rr == kRrA) {
    retval = ares_parse_a_reply(answer, answer_length, &host_entry, records_a,
                                &naddrttls);
  } else if (rr == kRrAaaa) {
    retval = ares_parse_aaaa_reply(answer, answer_length, &host_entry,
                                   records_aaaa, &naddrttls);
  } else {
    PANIC(kLogDns, kLogStderr, "invalid DNS record type");
  }
  if (retval != ARES_SUCCESS) {
    if (host_entry != NULL) ares_free_hostent(host_entry);
    if (retval == ARES_ENODATA || retval == ARES_EBADRESP)
      return kFailMalformed;
    return kFailOther;
  }
  if (host_entry == NULL) return kFailMalformed;
  if (host_entry->h_name == NULL) {
    ares_free_hostent(host_entry);
    return kFailMalformed;
  }
  *fqdn = host_entry->h_name;
  // The name has been copied and the addresses come from the record arrays, so the hostent can go
  // before the returns below.
  ares_free_hostent(host_entry);

  if (naddrttls <= 0) return kFailMalformed;

  *ttl = static_cast<unsigned>(-1);
  for (int i = 0; i < naddrttls; ++i) {
    const int record_ttl =
        (rr == kRrA) ? records_a[i].ttl : records_aaaa[i].ttl;
    // Skips the whole record, its address included. If that happens to all records, addr stays
    // empty and the answer counts as malformed.
    if (record_ttl < 0) continue;
    *ttl = std::min(static_cast<unsigned>(record_ttl), *ttl);

    char address_string[INET6_ADDRSTRLEN];
    const char *retval_p;
    if (rr == kRrA) {
      retval_p = inet_ntop(AF_INET, &records_a[i].ipaddr, address_string,
                           INET_ADDRSTRLEN);
    } else {
      retval_p = inet_ntop(AF_INET6, &records_aaaa[i].ip6addr, address_string,
                           INET6_ADDRSTRLEN);
    }
    if (retval_p != NULL) addr->push_back(address_string);
  }
  if (addr->empty()) return kFailMalformed;
  return kFailOk;
}

// c-ares calls this with the QueryInfo that DoResolve gave to ares_search. That usually happens
// inside ares_process_fd, but it can happen within ares_search itself when a query fails at once,
// so info has to be complete before the query starts. The answer buffer belongs to c-ares and is
// used only during the call.
void CallbackCares(void *arg, int status, int /*timeouts_ms*/,
                   unsigned char *abuf, int alen) {
  QueryInfo *info = reinterpret_cast<QueryInfo *>(arg);
  // Set for errors too, because DoResolve waits until this flag is true.
  info->complete = true;
  switch (status) {
    case ARES_SUCCESS: {
      Failures retval = ParseAnswer(info->record, abuf, alen, info->addresses,
                                    &info->ttl, &info->fqdn);
      info->status = retval;
      break;
    }
    // A name that exists but has no record of the asked type is treated like a name that does not
    // exist.
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
      info->status = kFailUnknownHost;
      break;
    case ARES_EFORMERR:
      info->status = kFailMalformed;
      break;
    // c-ares reports this when it could not contact the DNS servers, so the resolver addresses are
    // blamed and not the host name.
    case ARES_ECONNREFUSED:
      info->status = kFailInvalidResolvers;
      break;
    case ARES_ETIMEOUT:
      info->status = kFailTimeout;
      break;
    default:
      info->status = kFailOther;
  }
}

}  // anonymous namespace

// The lookup string "b" makes c-ares ask name servers and leave out its own look-up in the hosts
// file, which is the job of HostfileResolver. It is a heap copy because ares_options takes a
// writable pointer, and a member because SetSearchDomains needs it again.
CaresResolver::CaresResolver(const bool ipv4_only, const unsigned retries,
                             const unsigned timeout_ms)
    : Resolver(ipv4_only, retries, timeout_ms),
      channel_(NULL),
      lookup_options_(strdup("b")) {}

CaresResolver::~CaresResolver() {
  // channel_ points to a heap cell that holds the c-ares handle, so the handle is destroyed first
  // and the cell freed after it. It is NULL if the channel never came up.
  if (channel_ != NULL) {
    ares_destroy(*reinterpret_cast<ares_channel *>(channel_));
    free(channel_);
  }
  free(lookup_options_);
}

// Lets c-ares read the system configuration, then reads domains and name servers back, so that the
// lists kept here match those in the channel. Returns NULL if c-ares reports an error; otherwise
// the caller owns the resolver.
CaresResolver *CaresResolver::Create(const bool ipv4_only,
                                     const unsigned retries,
                                     const unsigned timeout_ms) {
  int retval;
  // Changes the environment of the whole process; a value set from outside is kept.
  if (getenv("HOSTALIASES") == NULL) {
    retval = setenv("HOSTALIASES", "/etc/hosts", 1);
    assert(retval == 0);
  }

  CaresResolver *resolver = new CaresResolver(ipv4_only, retries, timeout_ms);
  ares_channel *channel =
      reinterpret_cast<ares_channel *>(malloc(sizeof(ares_channel)));
  assert(channel != NULL);
  memset(channel, 0, sizeof(ares_channel));
  resolver->channel_ = channel;

  // Declared ahead of the first goto, because C++ forbids a jump past an initialized variable into
  // its scope.
  struct ares_addr_node *addresses = NULL;
  struct ares_addr_node *iter;
  struct ares_options options;
  int optmask;
  memset(&options, 0, sizeof(options));
  options.timeout = timeout_ms;
  // c-ares counts all attempts, the parameter just the repeated ones: 2 retries make 3 tries.
  options.tries = 1 + retries;
  options.lookups = resolver->lookup_options_;
  optmask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  retval = ares_init_options(channel, &options, optmask);
  if (retval != ARES_SUCCESS) {
    // Nothing to destroy in a channel that never came up.
    free(channel);
    // Keeps the destructor from destroying the channel and freeing the cell a second time.
    resolver->channel_ = NULL;
    goto create_fail;
  }

  // Learn what the system configuration gave us.
  retval = ares_save_options(*channel, &options, &optmask);
  if (retval != ARES_SUCCESS) goto create_fail;
  for (int i = 0; i < options.ndomains; ++i)
    resolver->domains_.push_back(options.domains[i]);
  // Frees what ares_save_options allocated; the domains are copied by now. Before that call the
  // struct must not be destroyed this way, since its lookups field still pointed at
  // lookup_options_.
  ares_destroy_options(&options);
  // The snapshot to which SetSystemSearchDomains returns after later changes; system_resolvers_
  // below serves SetSystemResolvers alike.
  resolver->system_domains_ = resolver->domains_;

  retval = ares_get_servers(*channel, &addresses);
  if (retval != ARES_SUCCESS) goto create_fail;
  iter = addresses;
  while (iter) {
    switch (iter->family) {
      case AF_INET: {
        char addrstr[INET_ADDRSTRLEN];
        const void *retval_p =
            inet_ntop(AF_INET, &(iter->addr), addrstr, INET_ADDRSTRLEN);
        if (!retval_p) {
          LogKelvo(kLogDns, kLogDebug | kLogSyslogErr,
                   "invalid system name resolver");
        } else {
          // inet_ntop gives no port, so the DNS port is added. The IPv6 branch also needs brackets
          // to keep address and port apart, as in [::1]:53.
          resolver->resolvers_.push_back(std::string(addrstr) + ":53");
        }
        break;
      }
      case AF_INET6: {
        char addrstr[INET6_ADDRSTRLEN];
        const void *retval_p =
            inet_ntop(AF_INET6, &(iter->addr), addrstr, INET6_ADDRSTRLEN);
        if (!retval_p) {
          LogKelvo(kLogDns, kLogDebug | kLogSyslogErr,
                   "invalid system name resolver");
        } else {
          resolver->resolvers_.push_back("[" + std::string(addrstr) + "]:53");
        }
        break;
      }
      default:
        ares_free_data(addresses);
        delete resolver;
        PANIC(kLogDns, kLogStderr, "invalid address family of name server");
    }
    iter = iter->next;
  }
  ares_free_data(addresses);
  resolver->system_resolvers_ = resolver->resolvers_;

  return resolver;

// Common exit for failed c-ares calls, with the code of the failed call still in retval. Deleting
// the resolver also destroys the channel if it came up.
create_fail:
  LogKelvo(kLogDns, kLogDebug | kLogSyslogErr,
           "failed to initialize c-ares resolver (%d - %s)", retval,
           ares_strerror(retval));
  delete resolver;
  return NULL;
}

// c-ares takes the servers as one comma-separated list. resolvers_ changes only after c-ares has
// accepted it, so a refused list leaves the old one on record.
bool CaresResolver::SetResolvers(const std::vector<std::string> &resolvers) {
  const std::string address_list = JoinStrings(resolvers, ",");
  int retval = ares_set_servers_csv(*reinterpret_cast<ares_channel *>(channel_),
                                    address_list.c_str());
  if (retval != ARES_SUCCESS) return false;
  resolvers_ = resolvers;
  return true;
}

// c-ares has no call that changes the search domains of a live channel: a
// new channel takes the domains and the old one's name servers and options.
bool CaresResolver::SetSearchDomains(const std::vector<std::string> &domains) {
  ares_channel *channel = reinterpret_cast<ares_channel *>(channel_);

  struct ares_addr_node *servers = NULL;
  int retval = ares_get_servers(*channel, &servers);
  if (retval != ARES_SUCCESS) return false;

  // The pointers borrow the text of domains. c-ares copies the strings in ares_init_options, so
  // they need to hold just until that call returns.
  std::vector<char *> domain_ptrs;
  for (unsigned i = 0; i < domains.size(); ++i)
    domain_ptrs.push_back(const_cast<char *>(domains[i].c_str()));
  struct ares_options options;
  memset(&options, 0, sizeof(options));
  options.timeout = timeout_ms_;
  options.tries = 1 + retries_;
  options.lookups = lookup_options_;
  options.domains = domain_ptrs.empty() ? NULL : &domain_ptrs[0];
  options.ndomains = domain_ptrs.size();
  const int optmask =
      ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;

  // The new channel is completed before the old one is touched, so a failure up to that point
  // leaves channel_ and domains_ as they were.
  ares_channel new_channel;
  retval = ares_init_options(&new_channel, &options, optmask);
  if (retval != ARES_SUCCESS) {
    ares_free_data(servers);
    return false;
  }
  retval = ares_set_servers(new_channel, servers);
  ares_free_data(servers);
  if (retval != ARES_SUCCESS) {
    ares_destroy(new_channel);
    return false;
  }
  // The handle is replaced inside the cell, and channel_ keeps its value. DoResolve and
  // WaitOnCares copy the handle at their start, so this must not run during a look-up.
  ares_destroy(*channel);
  *channel = new_channel;
  domains_ = domains;
  return true;
}

// The list came from c-ares itself in Create, so a refusal is treated as a broken state and not as
// a result for the caller.
void CaresResolver::SetSystemResolvers() {
  const bool retval = SetResolvers(system_resolvers_);
  assert(retval == true);
  (void)retval;
}

void CaresResolver::SetSystemSearchDomains() {
  const bool retval = SetSearchDomains(system_domains_);
  assert(retval == true);
  (void)retval;
}

// Starts the queries, drives c-ares until each callback has run and then merges both families of a
// name. Slots with skip set are left alone; NormalResolver relies on that to keep its results from
// the hosts file.
void CaresResolver::DoResolve(
    const std::vector<std::string> &names, const std::vector<bool> &skip,
    std::vector<std::vector<std::string> > *ipv4_addresses,
    std::vector<std::vector<std::string> > *ipv6_addresses,
    std::vector<Failures> *failures, std::vector<unsigned> *ttls,
    std::vector<std::string> *fqdns) {
  const unsigned num = names.size();
  if (num == 0) return;
  ares_channel channel = *reinterpret_cast<ares_channel *>(channel_);

  // Both families of a name are asked at the same time.
  std::vector<QueryInfo *> infos_ipv4(num, NULL);
  std::vector<QueryInfo *> infos_ipv6(num, NULL);
  for (unsigned i = 0; i < num; ++i) {
    if (skip[i]) continue;
    // With IPv4 only, the IPv6 slot stays NULL. The loops below take that as nothing to wait for,
    // and delete accepts it.
    if (!ipv4_only()) {
      infos_ipv6[i] = new QueryInfo(&(*ipv6_addresses)[i], names[i], kRrAaaa);
      ares_search(channel, names[i].c_str(), kDnsClassIn, kDnsTypeAaaa, CallbackCares,
                  infos_ipv6[i]);
    }
    infos_ipv4[i] = new QueryInfo(&(*ipv4_addresses)[i], names[i], kRrA);
    ares_search(channel, names[i].c_str(), kDnsClassIn, kDnsTypeA, CallbackCares,
                infos_ipv4[i]);
  }

  bool all_complete;
  // One call of WaitOnCares may serve just some of the sockets, so it is repeated until no query
  // is open. Queries without an answer end too, because c-ares calls back when their tries are
  // used up.
  do {
    all_complete = true;
    WaitOnCares();
    for (unsigned i = 0; i < num; ++i) {
      if ((infos_ipv4[i] && !infos_ipv4[i]->complete) ||
          (infos_ipv6[i] && !infos_ipv6[i]->complete)) {
        all_complete = false;
        break;
      }
    }
  } while (!all_complete);

  for (unsigned i = 0; i < num; ++i) {
    if (skip[i]) continue;
    Failures status = kFailOther;
    (*ttls)[i] = static_cast<unsigned>(-1);
    (*fqdns)[i] = "";
    // One good family is enough: if the AAAA query fails and the A query succeeds, the name ends
    // as kFailOk. If both fail, the status of the A query is reported. With two good answers the
    // IPv6 one supplies the name.
    if (infos_ipv6[i]) {
      status = infos_ipv6[i]->status;
      if (status == kFailOk) {
        (*ttls)[i] = std::min(infos_ipv6[i]->ttl, (*ttls)[i]);
        (*fqdns)[i] = infos_ipv6[i]->fqdn;
      }
    }
    if (infos_ipv4[i]) {
      (*ttls)[i] = std::min(infos_ipv4[i]->ttl, (*ttls)[i]);
      if ((*fqdns)[i].empty()) (*fqdns)[i] = infos_ipv4[i]->fqdn;
      if (status != kFailOk) status = infos_ipv4[i]->status;
    }
    (*failures)[i] = status;
  }

  // Can't happen earlier, since c-ares keeps these pointers until the callbacks have run.
  for (unsigned i = 0; i < num; ++i) {
    delete infos_ipv4[i];
    delete infos_ipv6[i];
  }
}

// One step of the event loop: asks c-ares which sockets it watches, polls them and lets it work on
// the ready ones, which is where CallbackCares gets called. No query needs to be finished
// afterwards.
void CaresResolver::WaitOnCares() {
  ares_channel channel = *reinterpret_cast<ares_channel *>(channel_);
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  struct pollfd pfd[ARES_GETSOCK_MAXNUM];
  const int bitmask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
  unsigned num_socks = 0;
  for (unsigned i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    pfd[i].events = 0;
    pfd[i].revents = 0;
    if (ARES_GETSOCK_READABLE(bitmask, i)) {
      pfd[i].fd = socks[i];
      pfd[i].events |= POLLRDNORM | POLLIN;
    }
    if (ARES_GETSOCK_WRITABLE(bitmask, i)) {
      pfd[i].fd = socks[i];
      pfd[i].events |= POLLWRNORM | POLLOUT;
    }
    if (pfd[i].events != 0) {
      num_socks++;
    } else {
      // c-ares fills the slots from the front, so the first idle one ends the list and poll gets
      // num_socks valid entries.
      break;
    }
  }

  if (num_socks == 0) {
    // Two bad sockets make ares_process_fd look at its timeouts only, which is all there is to do
    // without a socket.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return;
  }

  int nfds;
  do {
    // An interrupting signal is no failure; the poll starts again with the full timeout.
    nfds = poll(pfd, num_socks, timeout_ms());
    if (nfds == -1 && errno != EAGAIN && errno != EINTR)
      PANIC(kLogDns, kLogStderr, "failed to poll DNS sockets (%d)", errno);
  } while (nfds == -1);

  if (nfds == 0) {
    // Nothing arrived in time, so c-ares gets the chance to send a query again or to give it up.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  } else {
    for (unsigned i = 0; i < num_socks; ++i) {
      ares_process_fd(
          channel,
          (pfd[i].revents & (POLLRDNORM | POLLIN)) ? pfd[i].fd : ARES_SOCKET_BAD,
          (pfd[i].revents & (POLLWRNORM | POLLOUT)) ? pfd[i].fd
                                                    : ARES_SOCKET_BAD);
    }
  }
}

//------------------------------------------------------------------------------

HostfileResolver::HostfileResolver(const bool ipv4_only)
    : Resolver(ipv4_only, 0, 0), fhosts_(NULL) {}

HostfileResolver::~HostfileResolver() {
  if (fhosts_) fclose(fhosts_);
}

// An empty path stands for the file named by HOST_ALIASES or, without that variable, /etc/hosts.
// The file stays open for the life of the resolver. Returns NULL if it can't be opened; otherwise
// the caller owns the result.
HostfileResolver *HostfileResolver::Create(const std::string &path,
                                           bool ipv4_only) {
  HostfileResolver *resolver = new HostfileResolver(ipv4_only);

  std::string hosts_file = path;
  if (hosts_file.empty()) {
    const char *env = getenv("HOST_ALIASES");
    hosts_file = (env != NULL) ? env : "/etc/hosts";
  }
  resolver->fhosts_ = fopen(hosts_file.c_str(), "r");
  if (!resolver->fhosts_) {
    LogKelvo(kLogDns, kLogDebug | kLogSyslogWarn, "failed to read host file %s",
             hosts_file.c_str());
    delete resolver;
    return NULL;
  }
  return resolver;
}

bool HostfileResolver::SetSearchDomains(
    const std::vector<std::string> &domains) {
  domains_ = domains;
  return true;
}

void HostfileResolver::SetSystemSearchDomains() {
  // NormalResolver doesn't come here; it hands over the domains that c-ares found.
  PANIC(kLogDns, kLogStderr,
        "the hosts file resolver has no system search domains");
}

namespace {

// Longest candidate first; equally long ones in descending byte order.
bool SortNameLength(const std::string &a, const std::string &b) {
  // Lets a qualified name win over the bare one: for node and the domain lab.example,
  // node.lab.example with 16 characters is tried before node with 4.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // anonymous namespace

void HostfileResolver::DoResolve(
    const std::vector<std::string> &names, const std::vector<bool> &skip,
    std::vector<std::vector<std::string> > *ipv4_addresses,
    std::vector<std::vector<std::string> > *ipv6_addresses,
    std::vector<Failures> *failures, std::vector<unsigned> *ttls,
    std::vector<std::string> *fqdns) {
  const unsigned num = names.size();
  if (num == 0) return;

  // Read again for each batch, so text written to the open file since the last look-up is seen.
  ParseHostFile();
  for (unsigned i = 0; i < num; ++i) {
    if (skip[i]) continue;

    std::vector<std::string> effective_names;
    // A closing dot marks a complete name, so no search domain is appended. The dot itself goes,
    // because ParseHostFile stores names without it.
    if (!names[i].empty() && names[i][names[i].size() - 1] == '.') {
      effective_names.push_back(names[i].substr(0, names[i].size() - 1));
    } else {
      effective_names.push_back(names[i]);
      for (unsigned j = 0; j < domains().size(); ++j)
        effective_names.push_back(names[i] + "." + domains()[j]);
    }
    std::sort(effective_names.begin(), effective_names.end(), SortNameLength);

    (*failures)[i] = kFailUnknownHost;
    (*fqdns)[i] = names[i];
    // The first candidate found in the file wins and the others are ignored, so addresses of
    // different names are not mixed. The file gives no life time, hence min_ttl_ for a hit.
    for (unsigned j = 0; j < effective_names.size(); ++j) {
      std::map<std::string, HostEntry>::const_iterator iter =
          host_map_.find(effective_names[j]);
      if (iter != host_map_.end()) {
        (*ipv4_addresses)[i].insert((*ipv4_addresses)[i].end(),
                                    iter->second.ipv4_addresses.begin(),
                                    iter->second.ipv4_addresses.end());
        (*ipv6_addresses)[i].insert((*ipv6_addresses)[i].end(),
                                    iter->second.ipv6_addresses.begin(),
                                    iter->second.ipv6_addresses.end());
        (*ttls)[i] = min_ttl_;
        (*fqdns)[i] = effective_names[j];
        (*failures)[i] = kFailOk;
        break;
      }
    }
  }
}

void HostfileResolver::ParseHostFile() {
  assert(fhosts_);
  // Besides going back to the start, rewind clears the end-of-file mark left by the previous pass.
  rewind(fhosts_);
  host_map_.clear();

  std::string line;
  while (GetLineFile(fhosts_, &line)) {
    // A NUL byte ends the text of its line.
    line = std::string(line.c_str());
    const std::string::size_type hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);

    // Cuts the line at blanks and tabs, with several in a row counting as one. Token 0 is the
    // address and the others are its names, so "::1 localhost loop" enters one address under two
    // names.
    std::vector<std::string> tokens;
    std::string::size_type pos = 0;
    while (pos < line.size()) {
      const std::string::size_type begin = line.find_first_not_of(" \t", pos);
      if (begin == std::string::npos) break;
      std::string::size_type end = line.find_first_of(" \t", begin);
      if (end == std::string::npos) end = line.size();
      tokens.push_back(line.substr(begin, end - begin));
      pos = end;
    }
    if (tokens.empty()) continue;

    const std::string &address = tokens[0];
    if (address.size() > kIpMaxLength) {
      LogKelvo(kLogDns, kLogSyslogWarn,
               "Skipping line in hosts file due to invalid IP address "
               "format: %s", line.c_str());
      continue;
    }
    for (unsigned i = 1; i < tokens.size(); ++i) {
      std::string hostname = tokens[i];
      if (hostname.size() > kHostnameMaxLength) {
        LogKelvo(kLogDns, kLogSyslogWarn,
                 "Skipping invalid (too long) hostname in hosts file on "
                 "line: %s", line.c_str());
        continue;
      }
      if (!hostname.empty() && hostname[hostname.size() - 1] == '.')
        hostname.resize(hostname.size() - 1);

      // Creates the entry or extends the existing one, so a name listed on several lines collects
      // their addresses in file order.
      HostEntry &entry = host_map_[hostname];
      if (IsIpv4Address(address)) {
        entry.ipv4_addresses.push_back(address);
      } else if (!ipv4_only()) {
        entry.ipv6_addresses.push_back(address);
      }
    }
  }
}

//------------------------------------------------------------------------------

NormalResolver::NormalResolver()
    : Resolver(false, 0, 2000),
      cares_resolver_(NULL),
      hostfile_resolver_(NULL) {}

NormalResolver::~NormalResolver() {
  delete cares_resolver_;
  delete hostfile_resolver_;
}

// Needs both parts, so if the hosts file can't be opened the c-ares resolver is deleted again and
// the result is NULL. The hosts file side takes over the search domains that c-ares found, so both
// expand a short name alike.
NormalResolver *NormalResolver::Create(const bool ipv4_only,
                                       const unsigned retries,
                                       const unsigned timeout_ms) {
  CaresResolver *cares_resolver =
      CaresResolver::Create(ipv4_only, retries, timeout_ms);
  if (!cares_resolver) return NULL;
  HostfileResolver *hostfile_resolver = HostfileResolver::Create("", ipv4_only);
  if (!hostfile_resolver) {
    delete cares_resolver;
    return NULL;
  }
  bool retval = hostfile_resolver->SetSearchDomains(cares_resolver->domains());
  assert(retval);
  (void)retval;

  NormalResolver *normal_resolver = new NormalResolver();
  normal_resolver->cares_resolver_ = cares_resolver;
  normal_resolver->hostfile_resolver_ = hostfile_resolver;
  normal_resolver->domains_ = cares_resolver->domains_;
  normal_resolver->resolvers_ = cares_resolver->resolvers_;
  // Replaces the 0 retries and 2000 ms from the constructor by the values that c-ares works with.
  normal_resolver->retries_ = cares_resolver->retries_;
  normal_resolver->timeout_ms_ = cares_resolver->timeout_ms_;
  return normal_resolver;
}

bool NormalResolver::SetResolvers(const std::vector<std::string> &resolvers) {
  return cares_resolver_->SetResolvers(resolvers);
}

// Both resolvers have to use the same domains. The hosts file goes first because its change can be
// undone without fail: if c-ares refuses, the old list is put back and false leaves both as they
// were.
bool NormalResolver::SetSearchDomains(const std::vector<std::string> &domains) {
  const std::vector<std::string> old_domains = hostfile_resolver_->domains();
  if (!hostfile_resolver_->SetSearchDomains(domains)) return false;
  if (!cares_resolver_->SetSearchDomains(domains)) {
    bool retval = hostfile_resolver_->SetSearchDomains(old_domains);
    assert(retval);
    (void)retval;
    return false;
  }
  return true;
}

void NormalResolver::SetSystemResolvers() {
  cares_resolver_->SetSystemResolvers();
}

void NormalResolver::SetSystemSearchDomains() {
  // Has to come first, since the hosts file resolver then copies the restored list from domains().
  cares_resolver_->SetSystemSearchDomains();
  bool retval = hostfile_resolver_->SetSearchDomains(cares_resolver_->domains());
  assert(retval);
  (void)retval;
}

// The hosts file has precedence. A name found there keeps its addresses, life time and status,
// while for a name not found the DNS result overwrites the failure. If node1 is in the file and
// node2 is not, only node2 goes to a name server.
void NormalResolver::DoResolve(
    const std::vector<std::string> &names, const std::vector<bool> &skip,
    std::vector<std::vector<std::string> > *ipv4_addresses,
    std::vector<std::vector<std::string> > *ipv6_addresses,
    std::vector<Failures> *failures, std::vector<unsigned> *ttls,
    std::vector<std::string> *fqdns) {
  const unsigned num = names.size();
  hostfile_resolver_->DoResolve(names, skip, ipv4_addresses, ipv6_addresses,
                                failures, ttls, fqdns);
  // Starts from the caller's flags, so names that ResolveMany has answered itself stay skipped as
  // well.
  std::vector<bool> skip_cares = skip;
  for (unsigned i = 0; i < num; ++i) {
    if ((*failures)[i] == kFailOk) skip_cares[i] = true;
  }
  cares_resolver_->DoResolve(names, skip_cares, ipv4_addresses, ipv6_addresses,
                             failures, ttls, fqdns);
}

}  // namespace dns
