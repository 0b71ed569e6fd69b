/*
 * Exercises a table that maps small descriptor numbers to int handles, using -1 as the handle of a
 * free slot. The fixture gives each test a fresh table of five slots. Fixed sequences pin down the
 * error codes, the reuse order and the behavior of a clone, and a long random run compares the
 * table with a std::map.
 */
#include <gtest/gtest.h>

#include <map>

#include "kelvo/fd_table.h"
#include "kelvo/prng.h"
#include "kelvo/util/pointer.h"

class T_FdTable : public ::testing::Test {
 protected:
  virtual void SetUp() { fd_table_ = new FdTable<int>(5, -1); }
  virtual void TearDown() { delete fd_table_; }

  FdTable<int> *fd_table_;
};

TEST_F(T_FdTable, Basics) {
  for (int i = 0; i < 5; ++i) EXPECT_GE(fd_table_->OpenFd(i), 0);
  EXPECT_EQ(-ENFILE, fd_table_->OpenFd(5));
  // The table is full at this point, yet the result is -EINVAL and not -ENFILE: the invalid handle
  // is rejected before the search for a slot.
  EXPECT_EQ(-EINVAL, fd_table_->OpenFd(-1));
  EXPECT_EQ(0, fd_table_->CloseFd(0));
  const int fd = fd_table_->OpenFd(5);
  EXPECT_EQ(0, fd);  // the last closed descriptor is reused first
  EXPECT_EQ(-1, fd_table_->GetHandle(5));
  EXPECT_EQ(-1, fd_table_->GetHandle(-1));
  EXPECT_EQ(5, fd_table_->GetHandle(fd));
  EXPECT_EQ(-EBADF, fd_table_->CloseFd(5));
  EXPECT_EQ(-EBADF, fd_table_->CloseFd(-1));
  EXPECT_EQ(0, fd_table_->CloseFd(fd));
  EXPECT_EQ(-EBADF, fd_table_->CloseFd(fd));
  EXPECT_EQ(-1, fd_table_->GetHandle(fd));
  EXPECT_GE(fd_table_->OpenFd(6), 0);
  EXPECT_EQ(5U, fd_table_->GetMaxFds());
}

TEST_F(T_FdTable, Clone) {
  EXPECT_EQ(0, fd_table_->OpenFd(10));
  EXPECT_EQ(1, fd_table_->OpenFd(11));
  EXPECT_EQ(2, fd_table_->OpenFd(12));
  EXPECT_EQ(0, fd_table_->CloseFd(1));
  UniquePtr<FdTable<int> > clone(fd_table_->Clone());
  for (int fd = -1; fd <= 5; ++fd)
    EXPECT_EQ(fd_table_->GetHandle(fd), clone->GetHandle(fd)) << fd;
  // Descriptors 1, 3 and 4 are free here. Equal results from both tables show that the clone also
  // took over the order in which free descriptors are handed out.
  EXPECT_EQ(fd_table_->OpenFd(13), clone->OpenFd(13));
  EXPECT_EQ(fd_table_->OpenFd(14), clone->OpenFd(14));
}

TEST_F(T_FdTable, Stress) {
  Prng prng;
  prng.InitLocaltime();
  std::map<int, int> open_fds;
  for (int i = 0; i < 1000000; ++i) {
    if (prng.Next(2) == 0) {
      const int fd = fd_table_->OpenFd(i);
      if (open_fds.size() > 4) {
        EXPECT_EQ(-ENFILE, fd);
      } else {
        EXPECT_GE(fd, 0);
        open_fds[fd] = i;
      }
    } else if (open_fds.empty()) {
      const int fd = prng.Next(5);
      EXPECT_EQ(-1, fd_table_->GetHandle(fd));
      EXPECT_EQ(-EBADF, fd_table_->CloseFd(fd));
    } else {
      const unsigned pos =
          (open_fds.size() == 1) ? 0 : prng.Next(open_fds.size());
      std::map<int, int>::iterator it = open_fds.begin();
      for (unsigned j = 0; j < pos; ++j) ++it;
      EXPECT_EQ(it->second, fd_table_->GetHandle(it->first));
      EXPECT_EQ(0, fd_table_->CloseFd(it->first));
      open_fds.erase(it);
    }
  }
}
