#ifndef KELVO_WPAD_H_
#define KELVO_WPAD_H_

// Proxy auto-configuration: the "auto" groups of a proxy description are
// replaced by the proxy from the environment or by what proxy
// auto-configuration scripts answer for the repository servers.

#include <string>

namespace download {

class DownloadManager;

// The conventional location of the web proxy auto-discovery script.
extern const char *kAutoPacLocation;

// A description whose "auto" groups came back empty falls back to the
// cache file's content, when there is one.
std::string ResolveProxyDescription(const std::string &kelvo_proxies,
                                    const std::string &path_fallback_cache,
                                    DownloadManager *download_manager);

// The proxy description for one "auto" group, empty when nothing is found.
std::string AutoProxy(DownloadManager *download_manager);

// A PAC answer ("PROXY a:1; DIRECT") as a proxy description ("a:1;DIRECT").
std::string PacProxy2Kelvo(const std::string &pac_proxy,
                           const bool report_errors);

// The evaluator is looked for next to the file mapped at address (a
// function of a library, a mapped file) instead of next to the program or
// library holding this code; NULL restores that. For tests; not to be called
// while scripts are evaluated.
void SetPacEvaluatorAnchor(const void *address);

// Helper mode: argv[2] is the proxy description, argv[3] the host chain.
int MainResolveProxyDescription(int argc, char **argv);

// The evaluator program of PAC scripts: the script on standard input, the
// host URLs as arguments, the answers as records on standard output. It is
// started by the client for every script and speaks only to it.
int MainPacEvaluator(int argc, char **argv);

}  // namespace download

#endif  // KELVO_WPAD_H_
