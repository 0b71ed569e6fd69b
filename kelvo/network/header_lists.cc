/*
 * Hands out curl_slist nodes from zeroed blocks and takes them back by clearing them; the memory
 * is freed only in the destructor, which invalidates every list still in use. A node counts as
 * free while its data is NULL, so a header text must not be NULL. No lock is taken here: threads
 * that share an object must serialize their calls.
 */
#include "kelvo/network/header_lists.h"

#include <cassert>
#include <cstring>

#include "kelvo/util/smalloc.h"

namespace download {

HeaderLists::~HeaderLists() {
  for (unsigned i = 0; i < blocks_.size(); ++i) free(blocks_[i]);
}

curl_slist *HeaderLists::GetList(const char *header) { return Get(header); }

// The copy shares the texts. Each new node points into the original until the next step relinks
// it, and the last one keeps the original's NULL.
curl_slist *HeaderLists::DuplicateList(curl_slist *slist) {
  assert(slist);
  curl_slist *copy = GetList(slist->data);
  copy->next = slist->next;
  curl_slist *prev = copy;
  slist = slist->next;
  while (slist) {
    curl_slist *new_link = Get(slist->data);
    new_link->next = slist->next;
    prev->next = new_link;
    prev = new_link;
    slist = slist->next;
  }
  return copy;
}

void HeaderLists::AppendHeader(curl_slist *slist, const char *header) {
  assert(slist);
  curl_slist *new_link = Get(header);
  new_link->next = NULL;
  while (slist->next) slist = slist->next;
  slist->next = new_link;
}

void HeaderLists::CutHeader(const char *header, curl_slist **slist) {
  assert(slist);
  curl_slist head;
  head.next = *slist;
  curl_slist *prev = &head;
  curl_slist *rover = *slist;
  while (rover) {
    if (strcmp(rover->data, header) == 0) {
      prev->next = rover->next;
      Put(rover);
      // Put cleared the node's next, so the walk resumes from prev, already linked past it:
      // cutting A from A, B, A leaves B.
      rover = prev;
    }
    prev = rover;
    rover = rover->next;
  }
  *slist = head.next;
}

void HeaderLists::PutList(curl_slist *slist) {
  while (slist) {
    curl_slist *next = slist->next;
    Put(slist);
    slist = next;
  }
}

std::string HeaderLists::Print(curl_slist *slist) {
  std::string verbose;
  while (slist) {
    verbose += std::string(slist->data) + "\n";
    slist = slist->next;
  }
  return verbose;
}

curl_slist *HeaderLists::Get(const char *header) {
  for (unsigned i = 0; i < blocks_.size(); ++i) {
    for (unsigned j = 0; j < kBlockSize; ++j) {
      if (!IsUsed(&(blocks_[i][j]))) {
        blocks_[i][j].data = const_cast<char *>(header);
        return &(blocks_[i][j]);
      }
    }
  }
  AddBlock();
  blocks_[blocks_.size() - 1][0].data = const_cast<char *>(header);
  return &(blocks_[blocks_.size() - 1][0]);
}

void HeaderLists::Put(curl_slist *slist) {
  slist->data = NULL;
  slist->next = NULL;
}

void HeaderLists::AddBlock() {
  curl_slist *new_block =
      static_cast<curl_slist *>(scalloc(kBlockSize, sizeof(curl_slist)));
  // Only the pointers to blocks move when the vector grows; nodes handed out keep their addresses.
  blocks_.push_back(new_block);
}

}  // namespace download
