/*
 * Exercises the curl_slist lists that HeaderLists hands out from its blocks of nodes: building,
 * printing, copying, cutting and giving them back. The test holds the head pointer of a list and
 * passes it to each call. Each test gets its own HeaderLists from SetUp(), so block counts start
 * afresh.
 */
#include <gtest/gtest.h>

#include "kelvo/network/header_lists.h"

namespace download {

class T_HeaderLists : public ::testing::Test {
 protected:
  virtual void SetUp() { header_lists = new HeaderLists(); }
  virtual void TearDown() { delete header_lists; }

  HeaderLists *header_lists;
};

TEST_F(T_HeaderLists, Basic) {
  curl_slist *headers = header_lists->GetList("First: Line");
  EXPECT_EQ("First: Line\n", header_lists->Print(headers));
  header_lists->AppendHeader(headers, "Second: Line");
  EXPECT_EQ("First: Line\nSecond: Line\n", header_lists->Print(headers));
  curl_slist *copy = header_lists->DuplicateList(headers);
  EXPECT_NE(copy, headers);
  EXPECT_EQ("First: Line\nSecond: Line\n", header_lists->Print(copy));
  // The copy has its own head node, so both lists go back separately.
  header_lists->PutList(headers);
  header_lists->PutList(copy);
  EXPECT_EQ("", header_lists->Print(NULL));
}

TEST_F(T_HeaderLists, Intrinsics) {
  for (unsigned i = 0; i < 256; ++i) header_lists->GetList("Some: Header");
  EXPECT_EQ(1U, header_lists->blocks_.size());

  // A node given back is taken again before a new block is added.
  header_lists->PutList(&(header_lists->blocks_[0][255]));
  // The other 255 nodes are still in use, so this request can only be met from node 255.
  curl_slist *again = header_lists->GetList("Some: Header");
  EXPECT_EQ(&(header_lists->blocks_[0][255]), again);
  EXPECT_EQ(1U, header_lists->blocks_.size());

  for (unsigned i = 0; i < 256; ++i)
    header_lists->PutList(&(header_lists->blocks_[0][i]));
  for (unsigned i = 0; i < 256; ++i) header_lists->GetList("Some: Header");
  EXPECT_EQ(1U, header_lists->blocks_.size());
  // All 256 nodes are taken again, so request 257 needs a second block.
  header_lists->GetList("Some: Header");
  EXPECT_EQ(2U, header_lists->blocks_.size());
}

TEST_F(T_HeaderLists, CutHeader) {
  curl_slist *headers = NULL;
  // CutHeader() takes the address of the head pointer because the head itself may go: a NULL list
  // stays NULL, and a list whose one line matches becomes NULL.
  header_lists->CutHeader("Cut: Me", &headers);
  EXPECT_EQ(NULL, headers);

  for (unsigned i = 0; i < 2; ++i) {
    headers = header_lists->GetList("Cut: Me");
    header_lists->CutHeader("Cut: Me", &headers);
    EXPECT_EQ(NULL, headers);
  }

  headers = header_lists->GetList("Key: Value");
  header_lists->AppendHeader(headers, "Cut: Me");
  header_lists->AppendHeader(headers, "Key: Value");
  header_lists->AppendHeader(headers, "Cut: Me");
  header_lists->AppendHeader(headers, "Key: Value");
  // Both matches sit between kept lines, so the head stays and five lines become three.
  header_lists->CutHeader("Cut: Me", &headers);
  EXPECT_EQ("Key: Value\nKey: Value\nKey: Value\n",
            header_lists->Print(headers));
  header_lists->PutList(headers);

  headers = header_lists->GetList("Key: Value");
  header_lists->AppendHeader(headers, "A: Nother");
  header_lists->CutHeader("Cut: Me", &headers);
  EXPECT_EQ("Key: Value\nA: Nother\n", header_lists->Print(headers));
  header_lists->PutList(headers);
}

}  // namespace download
