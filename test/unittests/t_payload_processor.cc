/*
 * Feeds serialized object packs through a pipe into PayloadProcessor and checks the result code,
 * whether the input stayed in step with the pack, and which files ended up in storage. The fixture
 * prepares a local storage area, a temporary directory and a server configuration for kRepo.
 * Larger packs are written by a separate thread while the test thread reads; small ones may be
 * written up front. Failing cases also check that no staged file stays behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/pack.h"
#include "kelvo/receiver/payload_processor.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "test/common/receiver_testutil.h"

namespace {

const char *kRepo = "test.repo.org";

// Counts the events; nothing is stored.
class MockPayloadProcessor : public receiver::PayloadProcessor {
 public:
  MockPayloadProcessor() : num_files_received_(0) {}
  virtual void ConsumerEventCallback(const ObjectPackBuild::Event & /*ev*/) {
    ++num_files_received_;
  }
  int num_files_received_;

 protected:
  // With both hooks reduced to success, Basic needs no configured repository and can pass
  // "some_path" as its lease path.
  virtual Result Initialize() { return kSuccess; }
  virtual Result Finalize() { return kSuccess; }
};

// Regular files below dir, at any depth.
unsigned CountFiles(const std::string &dir) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  // A directory that can't be listed counts as zero files, the same as an empty one.
  if (!ListDirectory(dir, &names, &modes)) return 0;
  unsigned result = 0;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (S_ISDIR(modes[i])) {
      // The recursion relies on ListDirectory leaving out "." and "..", or it would not end.
      result += CountFiles(dir + "/" + names[i]);
    } else {
      ++result;
    }
  }
  return result;
}

std::string ReadFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  // A file that can't be opened reads as empty, so comparing with non-empty content also fails
  // when the file is missing.
  if (fd < 0) return "";
  std::string content;
  SafeReadToString(fd, &content);
  close(fd);
  return content;
}

}  // anonymous namespace

class T_PayloadProcessor : public ::testing::Test {
 protected:
  T_PayloadProcessor()
      : ready_(1, 1),
        writer_started_(false),
        roots_("payload_processor") {
    // -1 marks an end that isn't open. TearDown also runs when SetUp fails before the pipe exists,
    // and must then close nothing.
    fds_[0] = fds_[1] = -1;
  }

  virtual void SetUp() {
    ASSERT_TRUE(roots_.IsValid());
    ASSERT_NE(-1, pipe(fds_));
    spool_tmp_ = roots_.root() + "/spool_tmp";
    storage_ = roots_.root() + "/storage";
    ASSERT_TRUE(MkdirDeep(spool_tmp_, 0700));
    ASSERT_TRUE(MkdirDeep(storage_, 0700));
    // This uploader only creates the storage area and is torn down before a processor runs.
    // RefusedObjectNames expects zero files in the storage afterwards, so Create must not leave
    // regular files there.
    UniquePtr<upload::AbstractUploader> uploader(
        upload::AbstractUploader::Construct(
            upload::SpoolerDefinition(Upstream(), shash::kSha1)));
    ASSERT_TRUE(uploader.IsValid());
    ASSERT_TRUE(uploader->Create());
    uploader->TearDown();
    ASSERT_TRUE(roots_.WriteServerConf(
        kRepo, ReceiverRoots::CompleteSettings("file://" + storage_,
                                                Upstream())));
  }

  // The reader must see the end of the stream, and only a started writer
  // is joined.
  virtual void TearDown() {
    // A started writer closes fds_[1] itself, so that end is closed here only if no thread was
    // started. The join comes before the read end is closed: bytes that a test leaves unread must
    // fit into the pipe's buffer, or the writer would block and the join with it.
    if (writer_started_) {
      EXPECT_EQ(0, pthread_join(writer_, NULL));
    } else if (fds_[1] >= 0) {
      close(fds_[1]);
    }
    if (fds_[0] >= 0) close(fds_[0]);
  }

  std::string Upstream() const {
    return "local," + spool_tmp_ + "," + storage_;
  }

  // A thread writes the bytes into the pipe and then closes its end.
  void Send(const std::string &bytes) {
    // Kept in a member because the thread may still be writing when the caller's string is gone,
    // for instance the substring in StreamCutMidPack. It must be set before the thread starts. The
    // thread closes the only write end, so a test can send once.
    to_send_ = bytes;
    ASSERT_EQ(0, pthread_create(&writer_, NULL, MainWriter, this));
    writer_started_ = true;
    ASSERT_TRUE(ready_.Dequeue());
  }

  static void *MainWriter(void *data) {
    T_PayloadProcessor *self = static_cast<T_PayloadProcessor *>(data);
    // Signals before the first write. A pack larger than the pipe's buffer blocks the writer until
    // someone reads, and the reader starts only after Send has returned.
    self->ready_.Enqueue(true);
    const std::string &bytes = self->to_send_;
    size_t pos = 0;
    // in pieces, so that the reader sees the pack split anywhere
    while (pos < bytes.size()) {
      // The 4159 bytes of the Basic test, for example, go out as 4096 and then 63.
      const size_t n = std::min(static_cast<size_t>(4096), bytes.size() - pos);
      const ssize_t written = write(self->fds_[1], bytes.data() + pos, n);
      if (written <= 0) break;
      pos += written;
    }
    // Reached after a failed write too. The reader sees the end of the stream only once the write
    // end is closed.
    close(self->fds_[1]);
    return NULL;
  }

  std::string StoredCas(const shash::Any &id) const {
    return storage_ + "/data/" + id.MakePath();
  }

  FifoChannel<bool> ready_;
  pthread_t writer_;
  // writer_ holds a valid thread handle only when this is set.
  bool writer_started_;
  int fds_[2];
  std::string to_send_;
  ReceiverRoots roots_;
  std::string spool_tmp_;
  std::string storage_;
};

TEST_F(T_PayloadProcessor, Basic) {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, std::string(4096, 0)));
  const PackWire wire(objects);
  // Pins the wire format: 63 bytes of header and 4096 bytes of content make 4159.
  ASSERT_EQ(63U, wire.header_size);
  ASSERT_EQ(4159U, wire.bytes.size());
  Send(wire.bytes);

  MockPayloadProcessor processor;
  ASSERT_EQ(receiver::PayloadProcessor::kSuccess,
            processor.Process(fds_[0], wire.digest, "some_path",
                              wire.header_size));
  ASSERT_EQ(1, processor.num_files_received_);
  EXPECT_TRUE(processor.input_in_step());
}

TEST_F(T_PayloadProcessor, StoresCasAndNamedObjects) {
  std::vector<PackWire::Object> objects;
  // One object of each kind. The second is far larger than one write of the sender, so its content
  // arrives in many pieces.
  objects.push_back(PackWire::Object(ObjectPack::kCas, "cas content"));
  objects.push_back(PackWire::Object(ObjectPack::kNamed,
                                     std::string(300000, 'n'), "named_object"));
  const PackWire wire(objects);
  Send(wire.bytes);

  perf::Statistics statistics;
  receiver::PayloadProcessor processor;
  processor.SetStatistics(&statistics);
  ASSERT_EQ(receiver::PayloadProcessor::kSuccess,
            processor.Process(fds_[0], wire.digest,
                              std::string(kRepo) + "/some/path",
                              wire.header_size));
  EXPECT_TRUE(processor.input_in_step());
  EXPECT_EQ("cas content", ReadFile(StoredCas(objects[0].id)));
  EXPECT_EQ(objects[1].content, ReadFile(storage_ + "/named_object"));
  // The named object is stored under its name only.
  EXPECT_FALSE(FileExists(StoredCas(objects[1].id)));
  EXPECT_EQ(2, statistics.Lookup("publish.n_chunks_added")->Get());
  EXPECT_EQ(0U, CountFiles(spool_tmp_));
}

TEST_F(T_PayloadProcessor, RefusedObjectNames) {
  // A parent step at the start, an absolute path, parent steps further inside, an empty element
  // and a "." element. From the storage directory, "data/../../escape" would lead to "escape"
  // beside it, the same place as "../escape"; that is where the check after the loop looks.
  const char *names[] = {"../escape", "/abs", "data/../../escape",
                         "stats//x", "./x"};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    SCOPED_TRACE(names[i]);
    // Each name needs its own pipe, because the write end is closed to finish the stream. The pack
    // is small enough for the pipe's buffer, so it can be written before anyone reads.
    int fds[2];
    ASSERT_NE(-1, pipe(fds));
    std::vector<PackWire::Object> objects;
    objects.push_back(PackWire::Object(ObjectPack::kNamed, "evil", names[i]));
    const PackWire wire(objects);
    ASSERT_TRUE(SafeWrite(fds[1], wire.bytes.data(), wire.bytes.size()));
    close(fds[1]);

    receiver::PayloadProcessor processor;
    EXPECT_EQ(receiver::PayloadProcessor::kPathViolation,
              processor.Process(fds[0], wire.digest, kRepo, wire.header_size));
    // received to its end all the same
    EXPECT_TRUE(processor.input_in_step());
    close(fds[0]);
  }
  EXPECT_FALSE(FileExists(roots_.root() + "/escape"));
  EXPECT_FALSE(FileExists(storage_ + "/abs"));
  EXPECT_EQ(0U, CountFiles(storage_));
  EXPECT_EQ(0U, CountFiles(spool_tmp_));
}

TEST_F(T_PayloadProcessor, HashMismatch) {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, "good content"));
  objects.push_back(PackWire::Object(ObjectPack::kCas, "bad content"));
  // Replaces the id before the pack is built, so the pack announces a hash that the second content
  // doesn't have.
  shash::HashString("what the hash says", &objects[1].id);
  const PackWire wire(objects);
  Send(wire.bytes);

  receiver::PayloadProcessor processor;
  EXPECT_EQ(receiver::PayloadProcessor::kOtherError,
            processor.Process(fds_[0], wire.digest, kRepo, wire.header_size));
  // The pack was read to its end: the loop may go on.
  EXPECT_TRUE(processor.input_in_step());
  EXPECT_EQ(1, processor.GetNumErrors());
  // The failure of one object doesn't take back the other: the good one stays stored although the
  // result is an error.
  EXPECT_TRUE(FileExists(StoredCas(objects[0].id)));
  EXPECT_FALSE(FileExists(StoredCas(objects[1].id)));
  EXPECT_EQ(1U, CountFiles(storage_ + "/data"));
  EXPECT_EQ(0U, CountFiles(spool_tmp_));
}

TEST_F(T_PayloadProcessor, StreamCutMidPack) {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, "complete"));
  // Large enough that pieces of it are staged before the stream ends.
  objects.push_back(
      PackWire::Object(ObjectPack::kCas, std::string(400000, 'x')));
  const PackWire wire(objects);
  // The cut falls into the second object: 300000 of its 400000 bytes still arrive.
  Send(wire.bytes.substr(0, wire.bytes.size() - 100000));

  receiver::PayloadProcessor processor;
  EXPECT_EQ(receiver::PayloadProcessor::kOtherError,
            processor.Process(fds_[0], wire.digest, kRepo, wire.header_size));
  EXPECT_FALSE(processor.input_in_step());
  // The first object was complete and matched; the cut one is dropped with
  // its staged file.
  EXPECT_TRUE(FileExists(StoredCas(objects[0].id)));
  EXPECT_FALSE(FileExists(StoredCas(objects[1].id)));
  EXPECT_EQ(0U, CountFiles(spool_tmp_));
}

TEST_F(T_PayloadProcessor, TrailingBytes) {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, "content"));
  const PackWire wire(objects);
  // The pack itself is complete and correct; the bytes behind it alone make the result an error.
  Send(wire.bytes + "next request");

  receiver::PayloadProcessor processor;
  EXPECT_EQ(receiver::PayloadProcessor::kOtherError,
            processor.Process(fds_[0], wire.digest, kRepo, wire.header_size));
  EXPECT_FALSE(processor.input_in_step());
  EXPECT_EQ(0U, CountFiles(spool_tmp_));
}

// Nothing is read when the payload can't be handled at all.
TEST_F(T_PayloadProcessor, RefusedBeforeReading) {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, "content"));
  const PackWire wire(objects);
  ASSERT_TRUE(SafeWrite(fds_[1], wire.bytes.data(), wire.bytes.size()));
  close(fds_[1]);
  // Tells TearDown that this end is already closed; the descriptor number might belong to
  // something else by then.
  fds_[1] = -1;

  // Each row has one wrong argument. A NULL digest stands for the pack's real one, so that only
  // the lease path can be the cause of the refusal.
  struct {
    const char *digest;
    const char *lease_path;
  } cases[] = {
      {"not a digest", kRepo},
      {"0123", kRepo},
      {NULL, "no.such.repo/path"},
      {NULL, "../test.repo.org"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string digest = cases[i].digest ? cases[i].digest : wire.digest;
    SCOPED_TRACE(digest + " " + cases[i].lease_path);
    receiver::PayloadProcessor processor;
    EXPECT_EQ(receiver::PayloadProcessor::kOtherError,
              processor.Process(fds_[0], digest, cases[i].lease_path,
                                wire.header_size));
    EXPECT_FALSE(processor.input_in_step());
  }
  // All four processors were given the same pipe. If one of them had taken even a single byte, the
  // rest would no longer equal the whole pack.
  std::string unread;
  ASSERT_TRUE(SafeReadToString(fds_[0], &unread));
  EXPECT_EQ(wire.bytes, unread);
}

TEST_F(T_PayloadProcessor, MalformedUpstream) {
  ASSERT_TRUE(roots_.WriteServerConf(
      kRepo, ReceiverRoots::CompleteSettings("file://" + storage_,
                                              "local-without-fields")));
  // With the write end closed, a processor that did read would get the end of the stream instead
  // of blocking the test.
  close(fds_[1]);
  fds_[1] = -1;
  receiver::PayloadProcessor processor;
  // Forty hex digits have the form of a SHA-1 digest, so the digest isn't what gets refused. The
  // two halves differ in the code: a definition without its fields gives kOtherError, one with
  // three fields but an unknown type gives kUploaderError.
  EXPECT_EQ(receiver::PayloadProcessor::kOtherError,
            processor.Process(fds_[0], std::string(40, 'a'), kRepo, 63));

  // a definition no facility takes
  ASSERT_TRUE(roots_.WriteServerConf(
      kRepo, ReceiverRoots::CompleteSettings("file://" + storage_,
                                              "nosuch," + spool_tmp_ + ",x")));
  receiver::PayloadProcessor processor2;
  EXPECT_EQ(receiver::PayloadProcessor::kUploaderError,
            processor2.Process(fds_[0], std::string(40, 'a'), kRepo, 63));
}
