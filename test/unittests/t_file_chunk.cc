#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <string>

#include "kelvo/chunk_tables.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"

class T_FileChunk : public ::testing::Test {
 protected:
  FileChunkReflist NewChunks() {
    return FileChunkReflist(new FileChunkList(), PathString("/42"),
                            zlib::kZlibDefault, false);
  }

  SimpleChunkTables simple_;
};

TEST_F(T_FileChunk, FindChunkIdx) {
  FileChunkList chunks;
  FileChunkReflist reflist(&chunks, PathString(""), zlib::kZlibDefault, false);
  EXPECT_DEATH(reflist.FindChunkIdx(0), ".*");

  chunks.PushBack(FileChunk(shash::Any(), 0, 0));
  EXPECT_EQ(0U, reflist.FindChunkIdx(0));
  EXPECT_EQ(0U, reflist.FindChunkIdx(100));

  chunks.PushBack(FileChunk(shash::Any(), 1, 0));
  EXPECT_EQ(0U, reflist.FindChunkIdx(0));
  EXPECT_EQ(1U, reflist.FindChunkIdx(1));
  EXPECT_EQ(1U, reflist.FindChunkIdx(100));

  for (int i = 2; i < 10; ++i) chunks.PushBack(FileChunk(shash::Any(), i, 0));
  const struct { uint64_t offset; unsigned idx; } cases[] = {
    {0, 0}, {5, 5}, {9, 9}, {10, 9}, {100, 9}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.idx, reflist.FindChunkIdx(c.offset)) << "offset " << c.offset;
  }
}

TEST_F(T_FileChunk, Simple) {
  EXPECT_DEATH(simple_.Add(FileChunkReflist()), ".*");

  EXPECT_EQ(0, simple_.Add(NewChunks()));
  EXPECT_EQ(1, simple_.Add(NewChunks()));
  EXPECT_EQ(2, simple_.Add(NewChunks()));
  EXPECT_EQ(3, simple_.Add(NewChunks()));
  simple_.Release(-1);
  simple_.Release(4);
  simple_.Release(1);
  EXPECT_EQ(1, simple_.Add(NewChunks()));
  EXPECT_EQ(4, simple_.Add(NewChunks()));
  simple_.Release(3);
  simple_.Release(4);
  EXPECT_EQ(3, simple_.Add(NewChunks()));

  SimpleChunkTables::OpenChunks open = simple_.Get(0);
  EXPECT_TRUE(open.chunk_reflist.list != NULL);
  ASSERT_TRUE(open.chunk_fd != NULL);
  EXPECT_EQ(-1, open.chunk_fd->fd);
  EXPECT_EQ("/42", open.chunk_reflist.path.ToString());
  EXPECT_TRUE(simple_.Get(-1).chunk_reflist.list == NULL);
  EXPECT_TRUE(simple_.Get(4).chunk_reflist.list == NULL);
  EXPECT_TRUE(simple_.Get(4).chunk_fd == NULL);

  simple_.Release(0);
  simple_.Release(1);
  simple_.Release(2);
  simple_.Release(3);
  EXPECT_EQ(0, simple_.Add(NewChunks()));
}

TEST_F(T_FileChunk, HashChunkList) {
  FileChunkList chunks;
  chunks.PushBack(FileChunk(shash::Any(shash::kSha1), 0, 1));
  chunks.PushBack(FileChunk(shash::Any(shash::kSha1), 1, 1));
  FileChunkReflist reflist(&chunks, PathString(""), zlib::kZlibDefault, false);
  const shash::Any h = reflist.HashChunkList();
  EXPECT_EQ(shash::kSha1, h.algorithm);

  unsigned char zeros[40] = {0};
  shash::Any expected(shash::kSha1);
  shash::HashMem(zeros, sizeof(zeros), &expected);
  EXPECT_EQ(expected, h);
}

// A copy, as kept across a reload, holds the same maps and handle counter but
// must not share any lock with the original.
TEST_F(T_FileChunk, ChunkTablesCopy) {
  ChunkTables tables;
  EXPECT_EQ(2U, tables.next_handle);
  FileChunkList chunks;
  chunks.PushBack(FileChunk(shash::Any(shash::kSha1), 0, 1));
  for (uint64_t h = 2; h < 40; ++h) {
    tables.handle2uniqino.Insert(h, 1000 + h);
    ChunkFd cfd;
    cfd.fd = static_cast<int>(h);
    cfd.chunk_idx = static_cast<uint32_t>(h % 3);
    tables.handle2fd.Insert(h, cfd);
  }
  tables.inode2chunks.Insert(1002, FileChunkReflist(&chunks, PathString("/a"),
                                                    zlib::kNoCompression,
                                                    true));
  tables.inode2references.Insert(1002, 7);
  tables.next_handle = 40;

  ChunkTables copy(tables);
  ChunkTables assigned;
  assigned.handle2uniqino.Insert(99, 99);  // dropped by the assignment
  assigned = tables;
  for (ChunkTables *t : {&copy, &assigned}) {
    EXPECT_EQ(40U, t->next_handle);
    EXPECT_EQ(tables.handle2uniqino.size(), t->handle2uniqino.size());
    EXPECT_EQ(tables.handle2fd.size(), t->handle2fd.size());
    uint64_t v;
    EXPECT_FALSE(t->handle2uniqino.Lookup(99, &v));
    for (uint64_t h = 2; h < 40; ++h) {
      ASSERT_TRUE(t->handle2uniqino.Lookup(h, &v));
      EXPECT_EQ(1000 + h, v);
      ChunkFd cfd;
      ASSERT_TRUE(t->handle2fd.Lookup(h, &cfd));
      EXPECT_EQ(static_cast<int>(h), cfd.fd);
      EXPECT_EQ(h % 3, cfd.chunk_idx);
    }
    FileChunkReflist reflist;
    ASSERT_TRUE(t->inode2chunks.Lookup(1002, &reflist));
    EXPECT_EQ(&chunks, reflist.list);
    EXPECT_EQ("/a", reflist.path.ToString());
    EXPECT_TRUE(reflist.external_data);
    uint32_t refs = 0;
    ASSERT_TRUE(t->inode2references.Lookup(1002, &refs));
    EXPECT_EQ(7U, refs);

    EXPECT_NE(tables.lock, t->lock);
    for (unsigned i = 0; i < ChunkTables::kNumHandleLocks; ++i)
      EXPECT_NE(tables.handle_locks.At(i), t->handle_locks.At(i));
    // Holding the original's locks must not block the copy's.
    pthread_mutex_lock(tables.lock);
    EXPECT_EQ(0, pthread_mutex_trylock(t->lock));
    pthread_mutex_unlock(t->lock);
    pthread_mutex_unlock(tables.lock);
  }
}

// Handles spread over the striped locks, and each maps to a lock of its table.
TEST_F(T_FileChunk, Handle2Lock) {
  ChunkTables tables;
  std::set<pthread_mutex_t *> used;
  for (uint64_t h = 2; h < 1002; ++h) {
    pthread_mutex_t *m = tables.Handle2Lock(h);
    EXPECT_EQ(m, tables.Handle2Lock(h));
    used.insert(m);
  }
  EXPECT_GT(used.size(), 100U);
  for (pthread_mutex_t *m : used) {
    bool found = false;
    for (unsigned i = 0; i < ChunkTables::kNumHandleLocks; ++i)
      found = found || (tables.handle_locks.At(i) == m);
    EXPECT_TRUE(found);
  }
}
