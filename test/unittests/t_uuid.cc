/*
 * Checks Uuid through its two factories, Create and CreateOneTime. With a path, Create either
 * generates a value and stores its text there, or loads the text already present; content it can't
 * parse gives an invalid pointer rather than a replacement value. The file-based tests put their
 * temporary files in the working directory, which therefore has to be writable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/util/file_guard.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/util/uuid.h"

namespace kelvo {

TEST(T_Uuid, Unique) {
  UniquePtr<Uuid> uuid(Uuid::Create(""));
  UniquePtr<Uuid> uuid2(Uuid::Create(""));
  ASSERT_TRUE(uuid.IsValid());
  ASSERT_TRUE(uuid2.IsValid());
  EXPECT_NE(uuid->uuid(), uuid2->uuid());
  // the text form: lower-case hex, hyphens at 8, 13, 18 and 23, version 4
  const std::string text = uuid->uuid();
  ASSERT_EQ(36U, text.size());
  for (unsigned i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ('-', text[i]);
    } else {
      EXPECT_NE(std::string::npos,
                std::string("0123456789abcdef").find(text[i]));
    }
  }
  // Index 14 opens the third group: 8 digits, a hyphen, 4 digits and another hyphen come before
  // it.
  EXPECT_EQ('4', text[14]);
}

TEST(T_Uuid, Create) {
  std::string path;
  FILE *f = CreateTempFile("./kelvo_ut_uuid", 0600, "w", &path);
  ASSERT_TRUE(f != NULL);
  fclose(f);
  // Only the unused name is wanted: an empty file left here would make Create fail, as in
  // FailRead, instead of generating a value.
  unlink(path.c_str());

  UniquePtr<Uuid> uuid(Uuid::Create(path));
  ASSERT_TRUE(uuid.IsValid());
  ASSERT_EQ(16U, uuid->size());
  unsigned char zeros[16];
  memset(zeros, 0, sizeof(zeros));
  EXPECT_NE(0, memcmp(uuid->data(), zeros, uuid->size()));

  UnlinkGuard unlink_guard(path);
  f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f != NULL);
  std::string line;
  EXPECT_TRUE(GetLineFile(f, &line));
  fclose(f);
  EXPECT_EQ(uuid->uuid(), line);

  // a second creation finds the stored one
  UniquePtr<Uuid> again(Uuid::Create(path));
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(uuid->uuid(), again->uuid());
}

TEST(T_Uuid, CreateOneTime) {
  const std::string uuid1 = Uuid::CreateOneTime();
  const std::string uuid2 = Uuid::CreateOneTime();
  EXPECT_NE(uuid1, uuid2);
  EXPECT_EQ(36U, uuid1.size());
}

TEST(T_Uuid, FromCache) {
  std::string path;
  FILE *f = CreateTempFile("./kelvo_ut_uuid", 0600, "w", &path);
  ASSERT_TRUE(f != NULL);
  fputs("unique", f);
  fclose(f);
  UnlinkGuard unlink_guard(path);

  UniquePtr<Uuid> uuid(Uuid::Create(path));
  ASSERT_FALSE(uuid.IsValid());
  // Truncating keeps the file in place, so Create meets an existing empty file, not a missing one
  // that it would fill.
  EXPECT_EQ(0, truncate(path.c_str(), 0));
  UniquePtr<Uuid> uuid_empty(Uuid::Create(path));
  ASSERT_FALSE(uuid_empty.IsValid());

  UniquePtr<Uuid> uuid_valid(Uuid::Create(""));
  ASSERT_TRUE(uuid_valid.IsValid());
  f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f != NULL);
  // No newline follows the 36 characters, so loading must accept an unterminated line.
  fputs(uuid_valid->uuid().c_str(), f);
  fclose(f);
  UniquePtr<Uuid> uuid_cached(Uuid::Create(path));
  ASSERT_TRUE(uuid_cached.IsValid());
  EXPECT_EQ(uuid_valid->uuid(), uuid_cached->uuid());
  // Equal bytes show that the text was parsed back into binary form, not merely kept as a string.
  EXPECT_EQ(0, memcmp(uuid_valid->data(), uuid_cached->data(),
                      uuid_valid->size()));

  // a text of the right length with a bad character is refused too
  std::string broken = uuid_valid->uuid();
  // Index 3 lies in the first hex group, so length and hyphens stay right and only the digit
  // itself is wrong.
  broken[3] = 'g';
  ASSERT_TRUE(SafeWriteToFile(broken, path, 0600));
  UniquePtr<Uuid> uuid_broken(Uuid::Create(path));
  EXPECT_FALSE(uuid_broken.IsValid());
}

TEST(T_Uuid, FailWrite) {
  // The parent directory doesn't exist, so the file can be neither read nor created.
  UniquePtr<Uuid> uuid(Uuid::Create("/no/such/path"));
  EXPECT_FALSE(uuid.IsValid());
}

TEST(T_Uuid, FailRead) {
  std::string path;
  FILE *f = CreateTempFile("./kelvo_ut_uuid", 0600, "w", &path);
  ASSERT_TRUE(f != NULL);
  fclose(f);
  UnlinkGuard unlink_guard(path);
  UniquePtr<Uuid> uuid(Uuid::Create(path));
  EXPECT_FALSE(uuid.IsValid());
}

}  // namespace kelvo
