/*
 * Turns host names into Host values through one shared front and interchangeable back ends.
 * Callers use the non-virtual Resolve and ResolveMany of Resolver, which pass the real lookup to
 * the protected DoResolve of the concrete class. DoResolve answers in parallel vectors, where
 * index i always belongs to names[i], and Resolver builds the Hosts from them. Concrete resolvers
 * come from their static Create methods, since their constructors are protected. NormalResolver
 * holds one resolver of each other kind and combines their answers.
 */
#ifndef KELVO_NETWORK_DNS_H_
#define KELVO_NETWORK_DNS_H_

// Name resolution for the download and upload managers. A Host carries every
// address of a name and a lifetime; the resolvers answer from DNS (c-ares),
// from a hosts file, or from both.

#include <gtest/gtest_prod.h>
#include <stdint.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/prng.h"
#include "kelvo/util/single_copy.h"

namespace dns {

enum Failures {
  kFailOk = 0,
  kFailInvalidResolvers,
  kFailTimeout,
  kFailInvalidHost,
  kFailUnknownHost,
  kFailMalformed,
  kFailNoAddress,
  kFailNotYetResolved,
  kFailOther,

  // Not a failure but the number of codes, 9 at present. New codes go above it, so that it stays
  // one past the last.
  kFailNumEntries
};

const char *Code2Ascii(const Failures error);

enum IpPreference {
  kIpPreferSystem = 0,
  kIpPreferV4,
  kIpPreferV6,
};

// These helpers return plain strings and no status, so a caller can learn of unusable input only
// from the string that comes back.
std::string ExtractHost(const std::string &url);
std::string ExtractPort(const std::string &url);
std::string RewriteUrl(const std::string &url, const std::string &ip);
std::string StripIp(const std::string &decorated_ip);
std::string AddDefaultScheme(const std::string &proxy);

// One resolved host name. Copies keep the id, so equal ids mean copies of one
// resolution.
class Host {
  FRIEND_TEST(T_Dns, HostEquivalent);
  FRIEND_TEST(T_Dns, HostExpired);
  FRIEND_TEST(T_Dns, HostValid);
  FRIEND_TEST(T_Dns, HostBestAddresses);
  FRIEND_TEST(T_Dns, HostExtendDeadline);
  // Host has no public setters, so Resolver needs this access to fill one in. Friendship is not
  // inherited: subclasses cannot write a Host and hand their results back through the vectors of
  // DoResolve.
  friend class Resolver;

 public:
  // Returns a new Host and leaves the original as it is, so holders of the original still see the
  // old deadline.
  static Host ExtendDeadline(const Host &original, unsigned seconds_from_now);
  Host();
  Host(const Host &other);
  Host &operator=(const Host &other);
  bool IsEquivalent(const Host &other) const;
  bool IsExpired() const;
  bool IsValid() const;
  const std::set<std::string> &ViewBestAddresses(IpPreference preference) const;

  // An absolute point in time, not the seconds left.
  time_t deadline() const { return deadline_; }
  int64_t id() const { return id_; }
  // Tells only that an address is present; it looks at neither status nor deadline.
  bool HasIpv4() const { return !ipv4_addresses_.empty(); }
  bool HasIpv6() const { return !ipv6_addresses_.empty(); }
  // The reference points into this Host, so it must not outlive it, and assigning to the Host
  // changes what it shows.
  const std::set<std::string> &ipv4_addresses() const {
    return ipv4_addresses_;
  }
  const std::set<std::string> &ipv6_addresses() const {
    return ipv6_addresses_;
  }
  std::string name() const { return name_; }
  Failures status() const { return status_; }

 private:
  // Copying is written by hand, so a new field has to be added here as well or copies will lack
  // it.
  void CopyFrom(const Host &other);

  static atomic_int64 global_id_;

  time_t deadline_;
  int64_t id_;
  std::set<std::string> ipv4_addresses_;
  std::set<std::string> ipv6_addresses_;
  std::string name_;
  Failures status_;
};

// Abstract resolver; ResolveMany does what all resolvers share (literals,
// lifetime clamping, address validation and thinning), DoResolve the rest.
class Resolver : SingleCopy {
 public:
  // Bounds in seconds, one minute and one day. With these, a TTL of 5 is raised to 60, 300 stays,
  // and 100000 is cut to 86400.
  static const unsigned kDefaultMinTtl = 60;
  static const unsigned kDefaultMaxTtl = 86400;

  Resolver(const bool ipv4_only, const unsigned retries,
           const unsigned timeout_ms);
  virtual ~Resolver() {}

  virtual bool SetResolvers(const std::vector<std::string> &resolvers) = 0;
  virtual bool SetSearchDomains(const std::vector<std::string> &domains) = 0;
  virtual void SetSystemResolvers() = 0;
  virtual void SetSystemSearchDomains() = 0;
  Host Resolve(const std::string &name);
  void ResolveMany(const std::vector<std::string> &names,
                   std::vector<Host> *hosts);

  const std::vector<std::string> &domains() const { return domains_; }
  bool ipv4_only() const { return ipv4_only_; }
  const std::vector<std::string> &resolvers() const { return resolvers_; }
  unsigned retries() const { return retries_; }
  unsigned timeout_ms() const { return timeout_ms_; }
  unsigned throttle() const { return throttle_; }
  unsigned min_ttl() const { return min_ttl_; }
  unsigned max_ttl() const { return max_ttl_; }
  void set_throttle(const unsigned throttle) { throttle_ = throttle; }
  // Stored unchecked, so callers must keep the minimum at or below the maximum. The setters change
  // this object only; on a NormalResolver they do not reach the two resolvers it holds.
  void set_min_ttl(unsigned seconds) { min_ttl_ = seconds; }
  void set_max_ttl(unsigned seconds) { max_ttl_ = seconds; }

 protected:
  // Fills the outputs of every name whose skip flag is false.
  virtual void DoResolve(const std::vector<std::string> &names,
                         const std::vector<bool> &skip,
                         std::vector<std::vector<std::string> > *ipv4_addresses,
                         std::vector<std::vector<std::string> > *ipv6_addresses,
                         std::vector<Failures> *failures,
                         std::vector<unsigned> *ttls,
                         std::vector<std::string> *fqdns) = 0;
  bool IsIpv4Address(const std::string &address);
  bool IsIpv6Address(const std::string &address);

  // Setters in the subclasses must update this field and resolvers_ themselves, because the
  // getters above read nothing else.
  std::vector<std::string> domains_;
  bool ipv4_only_;
  std::vector<std::string> resolvers_;
  unsigned retries_;
  unsigned timeout_ms_;
  unsigned throttle_;
  unsigned min_ttl_;
  unsigned max_ttl_;
  Prng prng_;
};

class CaresResolver : public Resolver {
  // DoResolve is protected, and a sibling class may not call it on a CaresResolver object without
  // this friendship.
  friend class NormalResolver;

 public:
  static const unsigned kMaxAddresses = 16;

  static CaresResolver *Create(const bool ipv4_only, const unsigned retries,
                               const unsigned timeout_ms);
  virtual ~CaresResolver();

  virtual bool SetResolvers(const std::vector<std::string> &resolvers);
  virtual bool SetSearchDomains(const std::vector<std::string> &domains);
  virtual void SetSystemResolvers();
  virtual void SetSystemSearchDomains();

 protected:
  CaresResolver(const bool ipv4_only, const unsigned retries,
                const unsigned timeout_ms);
  virtual void DoResolve(const std::vector<std::string> &names,
                         const std::vector<bool> &skip,
                         std::vector<std::vector<std::string> > *ipv4_addresses,
                         std::vector<std::vector<std::string> > *ipv6_addresses,
                         std::vector<Failures> *failures,
                         std::vector<unsigned> *ttls,
                         std::vector<std::string> *fqdns);

 private:
  // c-ares delivers its answers through callbacks while its sockets are being processed. DoResolve
  // has to return finished results, so it must not leave before the outstanding queries are done.
  void WaitOnCares();

  // The c-ares channel, kept opaque so that this header needs no ares.h.
  void *channel_;
  char *lookup_options_;
  // Kept apart from resolvers_, so that the system's own servers are still known after
  // SetResolvers has chosen others.
  std::vector<std::string> system_resolvers_;
  std::vector<std::string> system_domains_;
};

class HostfileResolver : public Resolver {
  friend class NormalResolver;

 public:
  // Longest text form of an IPv6 address, with an IPv4 tail: six groups with colons take 30
  // characters, the dotted part 15. A C buffer needs one more for the terminator.
  static const unsigned kIpMaxLength = 45;
  static const unsigned kHostnameMaxLength = 253;

  static HostfileResolver *Create(const std::string &path, bool ipv4_only);
  virtual ~HostfileResolver();

  // A hosts file needs no name servers: the list is ignored, success is reported and resolvers()
  // stays unchanged.
  virtual bool SetResolvers(const std::vector<std::string> & /*resolvers*/) {
    return true;
  }
  virtual bool SetSearchDomains(const std::vector<std::string> &domains);
  virtual void SetSystemResolvers() {}
  virtual void SetSystemSearchDomains();

 protected:
  explicit HostfileResolver(const bool ipv4_only);
  virtual void DoResolve(const std::vector<std::string> &names,
                         const std::vector<bool> &skip,
                         std::vector<std::vector<std::string> > *ipv4_addresses,
                         std::vector<std::vector<std::string> > *ipv6_addresses,
                         std::vector<Failures> *failures,
                         std::vector<unsigned> *ttls,
                         std::vector<std::string> *fqdns);

 private:
  struct HostEntry {
    std::vector<std::string> ipv4_addresses;
    std::vector<std::string> ipv6_addresses;
  };
  // Needs fhosts_ open. The stream keeps its position, so reading the file again requires a rewind
  // first.
  void ParseHostFile();

  std::map<std::string, HostEntry> host_map_;
  FILE *fhosts_;
};

// The hosts file first, DNS for what the hosts file does not know.
class NormalResolver : public Resolver {
  FRIEND_TEST(T_Dns, NormalResolverConstruct);

 public:
  static NormalResolver *Create(const bool ipv4_only, const unsigned retries,
                                const unsigned timeout_ms);
  virtual ~NormalResolver();

  virtual bool SetResolvers(const std::vector<std::string> &resolvers);
  virtual bool SetSearchDomains(const std::vector<std::string> &domains);
  virtual void SetSystemResolvers();
  virtual void SetSystemSearchDomains();

 protected:
  // Takes none of the settings given to Create, so an object is ready for use only once Create has
  // finished with it.
  NormalResolver();
  // The second lookup must skip what the first one answered: if the hosts file knows only the
  // first of two names, DNS gets the flags true and false.
  virtual void DoResolve(const std::vector<std::string> &names,
                         const std::vector<bool> &skip,
                         std::vector<std::vector<std::string> > *ipv4_addresses,
                         std::vector<std::vector<std::string> > *ipv6_addresses,
                         std::vector<Failures> *failures,
                         std::vector<unsigned> *ttls,
                         std::vector<std::string> *fqdns);

 private:
  // Both held resolvers have their own copies of the inherited settings, so a change of search
  // domains takes effect in lookups only when passed on to them.
  CaresResolver *cares_resolver_;
  HostfileResolver *hostfile_resolver_;
};

}  // namespace dns

#endif  // KELVO_NETWORK_DNS_H_
