/*
 * Hands out small integer descriptors for handles and finds a handle again by array index. OpenFd
 * takes the descriptor at the pivot and moves the pivot up; CloseFd moves it down and swaps the
 * closed descriptor into that place, so neither searches. A descriptor counts as open exactly
 * while its stored handle differs from the invalid handle, which is why that value cannot be
 * stored.
 */
#ifndef KELVO_FD_TABLE_H_
#define KELVO_FD_TABLE_H_

#include <errno.h>
#include <stdint.h>

#include <cassert>
#include <vector>

#include "kelvo/util/single_copy.h"

// Maps small descriptors to handles in constant time without allocating.
// fd_index_ is a permutation of all descriptors: the open ones stand below
// fd_pivot_, the free ones from fd_pivot_ on, so that the last closed
// descriptor is the first reused. Not locked: owners serialise calls.
template <class HandleT>
class FdTable : SingleCopy {
 public:
  FdTable(unsigned max_open_fds, const HandleT &invalid_handle)
      : invalid_handle_(invalid_handle),
        fd_pivot_(0),
        fd_index_(max_open_fds),
        open_fds_(max_open_fds, FdWrapper(invalid_handle_, 0)) {
    assert(max_open_fds > 0);
    for (unsigned i = 0; i < max_open_fds; ++i) {
      fd_index_[i] = i;
      open_fds_[i].index = i;
    }
  }

  // Takes over the other table's capacity as well, so that descriptors open there are valid here
  // under the same numbers.
  void AssignFrom(const FdTable<HandleT> &other) {
    invalid_handle_ = other.invalid_handle_;
    fd_pivot_ = other.fd_pivot_;
    fd_index_.resize(other.fd_index_.size(), 0);
    open_fds_.resize(other.open_fds_.size(), FdWrapper(invalid_handle_, 0));
    for (unsigned i = 0; i < fd_index_.size(); ++i) {
      fd_index_[i] = other.fd_index_[i];
      open_fds_[i] = other.open_fds_[i];
    }
  }

  FdTable<HandleT> *Clone() {
    FdTable<HandleT> *result =
        new FdTable<HandleT>(open_fds_.size(), invalid_handle_);
    result->AssignFrom(*this);
    return result;
  }

  int OpenFd(const HandleT &handle) {
    if (handle == invalid_handle_) return -EINVAL;
    if (fd_pivot_ >= fd_index_.size()) return -ENFILE;
    const unsigned next_fd = fd_index_[fd_pivot_];
    assert(next_fd < open_fds_.size());
    assert(open_fds_[next_fd].handle == invalid_handle_);
    open_fds_[next_fd] = FdWrapper(handle, fd_pivot_);
    ++fd_pivot_;
    return next_fd;
  }

  bool IsValid(int fd) const {
    if ((fd < 0) || (static_cast<unsigned>(fd) >= open_fds_.size()))
      return false;
    return open_fds_[fd].handle != invalid_handle_;
  }

  HandleT GetHandle(int fd) const {
    return IsValid(fd) ? open_fds_[fd].handle : invalid_handle_;
  }

  // Example: with 0, 1 and 2 open, fd_index_ starts 0, 1, 2 and the pivot is 3. Closing 0 lowers
  // the pivot to 2, moves descriptor 2 to position 0 and puts 0 at position 2, so the next OpenFd
  // returns 0.
  int CloseFd(int fd) {
    if (!IsValid(fd)) return -EBADF;
    const unsigned index = open_fds_[fd].index;
    assert(index < fd_index_.size());
    assert(fd_pivot_ <= fd_index_.size());
    assert(fd_pivot_ > 0);
    open_fds_[fd].handle = invalid_handle_;
    --fd_pivot_;
    // The topmost open descriptor already stands at the new pivot and needs no swap.
    if (index < fd_pivot_) {
      const unsigned other = fd_index_[fd_pivot_];
      assert(other < open_fds_.size());
      assert(open_fds_[other].handle != invalid_handle_);
      open_fds_[other].index = index;
      fd_index_[index] = other;
      fd_index_[fd_pivot_] = fd;
    }
    return 0;
  }

  unsigned GetMaxFds() const { return fd_index_.size(); }

 private:
  struct FdWrapper {
    FdWrapper(HandleT h, unsigned i) : handle(h), index(i) {}
    HandleT handle;
    // Position in fd_index_, reliable only while the descriptor is open: a swap leaves the closed
    // one's value stale until OpenFd sets it again.
    unsigned index;
  };

  HandleT invalid_handle_;
  uint32_t fd_pivot_;
  std::vector<uint32_t> fd_index_;
  std::vector<FdWrapper> open_fds_;
};

#endif  // KELVO_FD_TABLE_H_
