#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/util/file_backed_buffer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"

namespace {
const char *kDigits = "0123456789";
}  // anonymous namespace

TEST(T_FileBackedBuffer, SimpleWriteAndRead) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(39, "/tmp/");
  for (unsigned i = 0; i < 3; ++i) buf->Append(kDigits, 10);
  EXPECT_EQ(FileBackedBuffer::kWriteState, buf->state_);
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_EQ(30U, buf->GetSize());
  buf->Append(kDigits, 10);
  EXPECT_EQ(FileBackedBuffer::kWriteState, buf->state_);
  EXPECT_EQ(FileBackedBuffer::kFileMode, buf->mode_);
  EXPECT_EQ(40U, buf->GetSize());
  const std::string file_path = buf->file_path_;
  EXPECT_TRUE(FileExists(file_path));
  buf->Append(kDigits, 10);
  buf->Commit();
  unsigned char *sink = static_cast<unsigned char *>(smalloc(100));
  EXPECT_EQ(FileBackedBuffer::kReadState, buf->state_);
  EXPECT_EQ(FileBackedBuffer::kFileMode, buf->mode_);
  EXPECT_EQ(50U, buf->GetSize());

  void *ptr;
  EXPECT_EQ(10, buf->Data(&ptr, 10, 0));
  EXPECT_EQ(0, memcmp(ptr, kDigits, 10));
  EXPECT_EQ(5, buf->Data(&ptr, 10, 45));
  EXPECT_EQ(0, memcmp(ptr, "56789", 5));
  EXPECT_EQ(50, buf->Read(sink, 100));
  EXPECT_EQ("01234567890123456789012345678901234567890123456789",
            std::string(reinterpret_cast<char *>(sink), 50));
  // Rewind starts the reading over
  buf->Rewind();
  EXPECT_EQ(7, buf->Read(sink, 7));
  EXPECT_EQ(0, memcmp(sink, "0123456", 7));
  free(sink);
  delete buf;
  // the temporary file goes with the buffer
  EXPECT_FALSE(FileExists(file_path));
}

TEST(T_FileBackedBuffer, EmptyWrite) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(0, "/tmp/");
  buf->Append("aa", 0);
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_EQ(FileBackedBuffer::kWriteState, buf->state_);
  EXPECT_EQ(0U, buf->size_);
  EXPECT_EQ(0U, buf->pos_);
  buf->Commit();
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_EQ(FileBackedBuffer::kReadState, buf->state_);
  EXPECT_EQ(0U, buf->size_);
  unsigned char *sink = static_cast<unsigned char *>(smalloc(10));
  void *ptr;
  EXPECT_EQ(0, buf->Data(&ptr, 100, 0));
  EXPECT_EQ(0, buf->Read(sink, 10));
  free(sink);
  delete buf;
}

TEST(T_FileBackedBuffer, EmptyBuffer) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(0, "/tmp/");
  buf->Commit();
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_EQ(FileBackedBuffer::kReadState, buf->state_);
  EXPECT_EQ(0U, buf->size_);
  unsigned char *sink = static_cast<unsigned char *>(smalloc(10));
  void *ptr;
  EXPECT_EQ(0, buf->Data(&ptr, 100, 0));
  EXPECT_EQ(0, buf->Read(sink, 10));
  free(sink);
  delete buf;
}

TEST(T_FileBackedBuffer, StraightToFile) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(0, "/tmp/");
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  const char *text = "abcde";
  buf->Append(text, 1);
  EXPECT_EQ(FileBackedBuffer::kFileMode, buf->mode_);
  EXPECT_EQ(1U, buf->size_);
  buf->Append(text + 1, 4);
  EXPECT_EQ(5U, buf->size_);
  buf->Commit();
  EXPECT_EQ(FileBackedBuffer::kFileMode, buf->mode_);
  EXPECT_EQ(FileBackedBuffer::kReadState, buf->state_);
  unsigned char *sink = static_cast<unsigned char *>(smalloc(10));
  EXPECT_EQ(5, buf->Read(sink, 10));
  void *ptr;
  EXPECT_EQ(5, buf->Data(&ptr, 10, 0));
  EXPECT_EQ(0, memcmp(sink, text, 5));
  EXPECT_EQ(0, memcmp(ptr, text, 5));
  EXPECT_EQ(5U, buf->GetSize());
  free(sink);
  delete buf;
}

TEST(T_FileBackedBuffer, OnlyInMemory) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(40, "/tmp/");
  for (unsigned i = 0; i < 3; ++i) buf->Append(kDigits, 10);
  buf->Append(kDigits, 9);
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_EQ(39U, buf->GetSize());
  buf->Commit();
  EXPECT_EQ(39U, buf->GetSize());
  EXPECT_EQ(FileBackedBuffer::kMemoryMode, buf->mode_);
  EXPECT_TRUE(buf->mmapped_ == NULL);
  void *ptr;
  EXPECT_EQ(39, buf->Data(&ptr, 100, 0));
  EXPECT_EQ(static_cast<void *>(buf->buf_), ptr);
  delete buf;
}

TEST(T_FileBackedBuffer, OutOfBoundsRead) {
  FileBackedBuffer *buf = FileBackedBuffer::Create(40, "/tmp/");
  buf->Append(kDigits, 10);
  buf->Commit();
  unsigned char *sink = static_cast<unsigned char *>(smalloc(20));
  EXPECT_EQ(10, buf->Read(sink, 20));
  EXPECT_EQ(0, buf->Read(sink, 20));
  EXPECT_EQ(0, buf->Read(sink, 20));
  void *ptr;
  EXPECT_EQ(0, buf->Data(&ptr, 20, 10));
  EXPECT_EQ(0, buf->Data(&ptr, 20, 1000));
  free(sink);
  delete buf;
}
