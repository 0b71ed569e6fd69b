#ifndef KELVO_NETWORK_HEADER_LISTS_H_
#define KELVO_NETWORK_HEADER_LISTS_H_

#include <curl/curl.h>
#include <gtest/gtest_prod.h>

#include <string>
#include <vector>

namespace download {

// A pool of curl header list nodes, so that building a request's headers
// allocates nothing. Nodes keep the caller's text pointer: the text must
// outlive the node's use.
class HeaderLists {
  FRIEND_TEST(T_HeaderLists, Intrinsics);

 public:
  static const unsigned kBlockSize = 256;

  ~HeaderLists();
  curl_slist *GetList(const char *header);
  curl_slist *DuplicateList(curl_slist *slist);
  void AppendHeader(curl_slist *slist, const char *header);
  void CutHeader(const char *header, curl_slist **slist);
  void PutList(curl_slist *slist);
  std::string Print(curl_slist *slist);

 private:
  bool IsUsed(curl_slist *slist) { return slist->data != NULL; }
  curl_slist *Get(const char *header);
  void Put(curl_slist *slist);
  void AddBlock();

  std::vector<curl_slist *> blocks_;
};

}  // namespace download

#endif  // KELVO_NETWORK_HEADER_LISTS_H_
