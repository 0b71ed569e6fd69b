/*
 * Tests the wire format of object packs from both ends. Buckets are filled and committed into an
 * ObjectPack, an ObjectPackProducer turns the pack or a single open file into a text header
 * followed by the objects' bytes, and an ObjectPackConsumer parses that stream and hands the
 * objects to listeners as events. The consumer is given the header's digest and length before the
 * first byte, so tests take both from the producer or compute them from the expected text. The
 * fixture supplies an empty pack, a pack of three objects and a temporary file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/pack.h"
#include "kelvo/prng.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace {

// Counts bytes and finished objects. It relies on the events of one object arriving back to back,
// since only one running size is kept.
class ConsumerCallbacks {
 public:
  ConsumerCallbacks() { Reset(); }
  void Reset() {
    total_size = 0;
    total_objects = 0;
    this_size = 0;
    verify_errors = 0;
  }
  void OnEvent(const ObjectPackBuild::Event &event) {
    total_size += event.buf_size;
    this_size += event.buf_size;
    // An object is complete once its pieces add up to event.size. An empty object comes as one
    // event with buf_size 0, so 0 == 0 counts it right away.
    if (this_size == event.size) {
      ++total_objects;
      this_size = 0;
    }
  }

  uint64_t total_size;
  uint64_t total_objects;
  uint64_t this_size;
  unsigned verify_errors;
};

// Keeps the id text of the latest event only, which is enough for packs with a single object.
class PreserveContentCallbacks {
 public:
  PreserveContentCallbacks() : num_calls_(0) {}
  void OnEvent(const ObjectPackBuild::Event &event) {
    ++num_calls_;
    hash_string_recovered_ = event.id.ToString(true);
  }

  uint64_t num_calls_;
  std::string hash_string_recovered_;
};

// Collects every object with its bytes, to compare with what was packed.
class RecordingCallbacks {
 public:
  // size is the announced length; content grows towards it piece by piece.
  struct Object {
    shash::Any id;
    ObjectPack::BucketContentType type;
    std::string name;
    std::string content;
    uint64_t size;
  };
  void OnEvent(const ObjectPackBuild::Event &event) {
    // A new entry starts when the last one has all its bytes. For sizes 4096, 0 and 1 the empty
    // object is full at once, so the next event opens a third entry instead of being appended to
    // the second.
    if (objects.empty() || objects.back().content.size() == objects.back().size)
      objects.push_back(Object{event.id, event.object_type, event.object_name,
                               "", event.size});
    if (event.buf_size > max_piece) max_piece = event.buf_size;
    objects.back().content.append(static_cast<const char *>(event.buf),
                                  event.buf_size);
  }
  std::vector<Object> objects;
  // Largest buf_size seen, to check how the consumer cuts up an object.
  unsigned max_piece = 0;
};

// Reads a producer to its end. piece must be at least 1, as &buf[0] needs an element. A short read
// marks the end: 4258 bytes in pieces of 4096 come as 4096 and 162. With pieces of 1 no read is
// short, and the loop ends on a further call that returns 0.
std::string Produce(ObjectPackProducer *producer, unsigned piece) {
  std::string result;
  std::vector<unsigned char> buf(piece);
  unsigned got;
  while ((got = producer->ProduceNext(piece, &buf[0])) > 0) {
    result.append(reinterpret_cast<char *>(&buf[0]), got);
    if (got < piece) break;
  }
  // Asking again after the end has to keep yielding 0.
  EXPECT_EQ(0u, producer->ProduceNext(piece, &buf[0]));
  return result;
}

// Returns the state after the last piece, so states seen on the way are not reported. piece must
// not be 0, or pos would never advance. An empty stream gives kStateContinue without touching the
// consumer.
ObjectPackBuild::State ConsumeInPieces(ObjectPackConsumer *consumer,
                                       const std::string &stream,
                                       size_t piece) {
  ObjectPackBuild::State state = ObjectPackBuild::kStateContinue;
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    const size_t n = std::min(piece, stream.size() - pos);
    state = consumer->ConsumeNext(
        n, reinterpret_cast<const unsigned char *>(stream.data() + pos));
  }
  return state;
}

}  // anonymous namespace

class T_Pack : public ::testing::Test {
 protected:
  T_Pack()
      : pack_(ObjectPack::kDefaultLimit),
        pack_of_three_(ObjectPack::kDefaultLimit),
        hash_null_(shash::kSha1),
        hash_partial_(shash::kRmd160, shash::kSuffixPartial),
        ffoo_(NULL),
        foo_content_("0123456789abcxyz") {}

  virtual void SetUp() {
    // CreateTempFile also fills in foo_path_, which TearDown needs for unlink.
    ffoo_ = CreateTempFile("kelvotest", 0600, "w+", &foo_path_);
    assert(ffoo_);
    const size_t nbytes =
        fwrite(foo_content_.data(), 1, foo_content_.size(), ffoo_);
    assert(nbytes == foo_content_.size());
    // Moves the text from the stdio buffer into the file. The position stays behind the text, yet
    // the file producer is expected to deliver it from the first byte.
    const int retval = fflush(ffoo_);
    // With NDEBUG the asserts compile to nothing; the casts below then keep nbytes and retval from
    // counting as unused.
    assert(retval == 0);
    (void)nbytes;
    (void)retval;

    // Bucket two stays empty, and buckets one and three share an id, so the pack has to keep
    // zero-length objects and must not merge by id. The total is 4096 + 0 + 1 = 4097 bytes.
    ObjectPack::BucketHandle one = pack_of_three_.NewBucket();
    ObjectPack::BucketHandle two = pack_of_three_.NewBucket();
    ObjectPack::BucketHandle three = pack_of_three_.NewBucket();
    std::vector<unsigned char> zeros(4096, 0);
    ObjectPack::AddToBucket(&zeros[0], zeros.size(), one);
    ObjectPack::AddToBucket("1", 1, three);
    EXPECT_TRUE(pack_of_three_.CommitBucket(ObjectPack::kCas, hash_null_, one));
    EXPECT_TRUE(
        pack_of_three_.CommitBucket(ObjectPack::kCas, hash_partial_, two));
    EXPECT_TRUE(
        pack_of_three_.CommitBucket(ObjectPack::kCas, hash_null_, three));
  }

  virtual void TearDown() {
    fclose(ffoo_);
    unlink(foo_path_.c_str());
  }

  // The header holds the version, total size S, object count N and a separator, then one line per
  // object with kind, id and size. The contents follow in the same order with nothing between
  // them, so only the sizes in the header tell where one object ends.
  std::string ExpectedStreamOfThree() const {
    return "V2\nS4097\nN3\n--\nC " + hash_null_.ToString(true) +
           " 4096\nC " + hash_partial_.ToString(true) + " 0\nC " +
           hash_null_.ToString(true) + " 1\n" + std::string(4096, '\0') + "1";
  }

  // A named object has kind N and its name as a fourth field. Base64Url text contains no spaces or
  // newlines, so the name cannot break the line format. The size is 16 here.
  std::string ExpectedFileStream() const {
    return "V2\nS" + StringifyInt(foo_content_.size()) + "\nN1\n--\nN " +
           hash_null_.ToString(true) + " " +
           StringifyInt(foo_content_.size()) + " " +
           Base64Url("the_file_name") + "\n" + foo_content_;
  }

  // Round trip with random sizes: fills pack_ until a commit is refused, then passes the stream on
  // in random pieces. pack_ is not emptied, so another call on the same fixture adds only what
  // still fits and sends the whole content again.
  void RealWorld() {
    Prng prng;
    prng.InitLocaltime();
    const unsigned kBufSize = 4 * 1024 * 1024;
    unsigned char *buf = reinterpret_cast<unsigned char *>(smalloc(kBufSize));
    for (unsigned i = 0; i < kBufSize; ++i) buf[i] = prng.Next(256);

    while (true) {
      ObjectPack::BucketHandle handle = pack_.NewBucket();
      // The + 1 lets an object use the full buffer. A size of 0 can come up too and makes an empty
      // object.
      const unsigned size = prng.Next(kBufSize + 1);
      shash::Any id(shash::kMd5);
      shash::HashMem(buf, size, &id);
      handle->Add(buf, size);
      // The refusal is the only way out of this loop, so it depends on the pack enforcing its
      // limits.
      if (!pack_.CommitBucket(ObjectPack::kCas, id, handle)) break;
    }
    free(buf);

    ObjectPackProducer producer(&pack_);
    shash::Any digest(shash::kShake128);
    producer.GetDigest(&digest);
    ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
    ConsumerCallbacks callbacks;
    consumer.RegisterListener(&ConsumerCallbacks::OnEvent, &callbacks);

    const unsigned kTransferSize = 1024 * 1024;
    std::vector<unsigned char> transfer(kTransferSize);
    while (true) {
      const unsigned want = prng.Next(kTransferSize + 1);
      const unsigned got = producer.ProduceNext(want, &transfer[0]);
      consumer.ConsumeNext(got, &transfer[0]);
      // A want of 0 gives a got of 0 and the loop goes on. Only a shortfall marks the end, and the
      // bytes of that last short read have already been consumed.
      if (got != want) break;
    }
    // A call with no bytes just reports the state reached so far.
    EXPECT_EQ(ObjectPackBuild::kStateDone, consumer.ConsumeNext(0, NULL));
    EXPECT_EQ(pack_.GetNoObjects(), callbacks.total_objects);
    EXPECT_EQ(pack_.size(), callbacks.total_size);
  }

  ObjectPack pack_;
  ObjectPack pack_of_three_;
  shash::Any hash_null_;
  shash::Any hash_partial_;
  std::string foo_path_;
  FILE *ffoo_;
  std::string foo_content_;
  // Id text taken before packing, to compare with the one a callback recovers.
  std::string hash_string_saved_;
};

TEST_F(T_Pack, Bucket) {
  unsigned char buf[1024];
  // 251 fits a byte and is out of step with power-of-two sizes, so bytes copied from a wrong
  // offset tend to show up in the comparison.
  for (unsigned i = 0; i < sizeof(buf); ++i) buf[i] = i % 251;
  ObjectPack::Bucket bucket;
  const unsigned steps[] = {1, 127, 1, 1024};
  const uint64_t sizes[] = {1, 128, 129, 1153};
  std::string expected;
  for (unsigned i = 0; i < 4; ++i) {
    // Each Add takes its bytes from the front of buf and appends them. The sizes run 1, 1 + 127 =
    // 128, 128 + 1 = 129 and 129 + 1024 = 1153, and earlier content must survive any growth of the
    // bucket.
    bucket.Add(buf, steps[i]);
    expected.append(reinterpret_cast<char *>(buf), steps[i]);
    EXPECT_EQ(sizes[i], bucket.size);
  }
  EXPECT_GE(bucket.capacity, bucket.size);
  EXPECT_EQ(expected,
            std::string(reinterpret_cast<char *>(bucket.content), bucket.size));
  bucket.Add(buf, 0);
  EXPECT_EQ(1153u, bucket.size);
}

// Follows buckets through their states: open after NewBucket, moved to buckets_ by CommitBucket,
// gone after DiscardBucket. Only committed bytes count towards size_.
TEST_F(T_Pack, ObjectPack) {
  ObjectPack::BucketHandle one = pack_.NewBucket();
  ObjectPack::BucketHandle two = pack_.NewBucket();
  EXPECT_EQ(2u, pack_.open_buckets_.size());
  EXPECT_EQ(0u, pack_.buckets_.size());
  EXPECT_EQ(0u, pack_.size_);

  ObjectPack::AddToBucket("0", 1, one);
  ObjectPack::AddToBucket("0", 1, one);
  shash::Any hash_copy(hash_null_);
  EXPECT_TRUE(pack_.CommitBucket(ObjectPack::kCas, hash_copy, one));
  EXPECT_EQ(1u, pack_.open_buckets_.size());
  ASSERT_EQ(1u, pack_.buckets_.size());
  EXPECT_EQ(2u, pack_.buckets_[0]->size);
  EXPECT_EQ(2u, pack_.size_);

  ObjectPack::BucketHandle three = pack_.NewBucket();
  EXPECT_EQ(2u, pack_.open_buckets_.size());
  EXPECT_EQ(1u, pack_.buckets_.size());
  ObjectPack::AddToBucket("0", 1, three);
  // two was opened earlier but is still uncommitted, so buckets_ follows the order of commits and
  // three lands at index 1.
  EXPECT_TRUE(pack_.CommitBucket(ObjectPack::kCas, hash_null_, three));
  EXPECT_EQ(1u, pack_.open_buckets_.size());
  ASSERT_EQ(2u, pack_.buckets_.size());
  EXPECT_EQ(2u, pack_.buckets_[0]->size);
  EXPECT_EQ(1u, pack_.buckets_[1]->size);
  EXPECT_EQ(3u, pack_.size_);

  ObjectPack::AddToBucket("0", 1, two);
  // The byte in two goes away with it and was never counted, so the pack stays at 2 + 1 = 3 bytes.
  pack_.DiscardBucket(two);
  EXPECT_EQ(0u, pack_.open_buckets_.size());
  EXPECT_EQ(2u, pack_.buckets_.size());
  EXPECT_EQ(2u, pack_.GetNoObjects());
  EXPECT_EQ(3u, pack_.size());
  EXPECT_EQ(1u, pack_.BucketSize(1));
  EXPECT_EQ('0', pack_.BucketContent(1)[0]);
  EXPECT_EQ(hash_null_, pack_.BucketId(0));
}

TEST_F(T_Pack, ObjectPackOverflow) {
  ObjectPack small_pack(2);
  ObjectPack::BucketHandle one = small_pack.NewBucket();
  ObjectPack::AddToBucket("0", 1, one);
  EXPECT_TRUE(small_pack.CommitBucket(ObjectPack::kCas, hash_null_, one));
  ObjectPack::BucketHandle two = small_pack.NewBucket();
  ObjectPack::AddToBucket("00", 2, two);
  // 1 + 2 = 3 exceeds the limit of 2. The refusal leaves the size at 1, so three with its single
  // byte still fits and fills the pack to exactly 2, which the limit allows.
  EXPECT_FALSE(small_pack.CommitBucket(ObjectPack::kCas, hash_null_, two));
  // the refused bucket is still open and can go
  EXPECT_EQ(1u, small_pack.open_buckets_.size());
  small_pack.DiscardBucket(two);
  ObjectPack::BucketHandle three = small_pack.NewBucket();
  ObjectPack::AddToBucket("0", 1, three);
  EXPECT_TRUE(small_pack.CommitBucket(ObjectPack::kCas, hash_null_, three));
  EXPECT_EQ(2u, small_pack.size());

  std::vector<ObjectPack::BucketHandle> handles(ObjectPack::kMaxObjects + 1);
  bool all_committed = true;
  // These buckets are empty, so the byte limit cannot interfere and the object count alone
  // decides. The next commit after kMaxObjects has to fail.
  for (unsigned i = 0; i < ObjectPack::kMaxObjects; ++i) {
    handles[i] = pack_.NewBucket();
    all_committed &= pack_.CommitBucket(ObjectPack::kCas, hash_null_,
                                        handles[i]);
  }
  EXPECT_TRUE(all_committed);
  handles[ObjectPack::kMaxObjects] = pack_.NewBucket();
  EXPECT_FALSE(pack_.CommitBucket(ObjectPack::kCas, hash_null_,
                                  handles[ObjectPack::kMaxObjects]));
  pack_.DiscardBucket(handles[ObjectPack::kMaxObjects]);
  EXPECT_EQ(ObjectPack::kMaxObjects, pack_.GetNoObjects());
}

TEST_F(T_Pack, ObjectPackTransfer) {
  ObjectPack other_pack(ObjectPack::kDefaultLimit);
  ObjectPack::BucketHandle handle = pack_.NewBucket();
  EXPECT_EQ(1u, pack_.open_buckets_.size());
  EXPECT_EQ(0u, pack_.buckets_.size());
  // Moves an open bucket without committing it. The handle stays usable but belongs to other_pack
  // from here on, so it has to be committed there.
  pack_.TransferBucket(handle, &other_pack);
  EXPECT_EQ(0u, pack_.open_buckets_.size());
  EXPECT_EQ(0u, pack_.buckets_.size());
  EXPECT_EQ(1u, other_pack.open_buckets_.size());
  EXPECT_EQ(0u, other_pack.buckets_.size());
  // it can be committed in its new pack
  ObjectPack::AddToBucket("x", 1, handle);
  EXPECT_TRUE(other_pack.CommitBucket(ObjectPack::kCas, hash_null_, handle));
  EXPECT_EQ(1u, other_pack.size());
}

TEST_F(T_Pack, Produce) {
  const std::string expected = ExpectedStreamOfThree();
  ASSERT_EQ(4258u, expected.size());

  ObjectPackProducer producer(&pack_of_three_);
  EXPECT_EQ(161u, producer.GetHeaderSize());
  std::vector<unsigned char> buf(8192);
  EXPECT_EQ(expected.size(), producer.ProduceNext(8192, &buf[0]));
  EXPECT_EQ(expected, std::string(reinterpret_cast<char *>(&buf[0]),
                                  expected.size()));

  // Any piece size gives the same bytes.
  const unsigned pieces[] = {1, 2, 160, 161, 162, 4096, 4258};
  // 160, 161 and 162 stop just before, at and just after the end of the header. 4258 is the whole
  // stream, so the end shows only on the following call. Each round needs a new producer because a
  // producer keeps its position.
  for (unsigned i = 0; i < sizeof(pieces) / sizeof(pieces[0]); ++i) {
    ObjectPackProducer piecewise(&pack_of_three_);
    EXPECT_EQ(expected, Produce(&piecewise, pieces[i])) << pieces[i];
  }
}

TEST_F(T_Pack, ProducerEmpty) {
  const std::string expected = "V2\nS0\nN0\n--\n";
  ObjectPackProducer producer(&pack_);
  EXPECT_EQ(12u, producer.GetHeaderSize());
  shash::Any digest(shash::kSha1);
  producer.GetDigest(&digest);
  shash::Any expected_digest(shash::kSha1);
  // The digest covers the header text, using the algorithm of the digest object passed in. For an
  // empty pack the header, four lines of 3 bytes, is the whole stream.
  shash::HashString(expected, &expected_digest);
  EXPECT_EQ(expected_digest, digest);

  std::vector<unsigned char> buf(4096);
  EXPECT_EQ(12u, producer.ProduceNext(4096, &buf[0]));
  EXPECT_EQ(expected, std::string(reinterpret_cast<char *>(&buf[0]), 12));
  ObjectPackProducer bytewise(&pack_);
  EXPECT_EQ(expected, Produce(&bytewise, 1));
}

TEST_F(T_Pack, ProducerFile) {
  const std::string expected = ExpectedFileStream();
  ObjectPackProducer producer(hash_null_, ffoo_, "the_file_name");
  std::vector<unsigned char> buf(4096);
  const unsigned got = producer.ProduceNext(4096, &buf[0]);
  EXPECT_EQ(expected, std::string(reinterpret_cast<char *>(&buf[0]), got));
  // The stream is at its end now; a new producer starts from the front.
  ObjectPackProducer bytewise(hash_null_, ffoo_, "the_file_name");
  EXPECT_EQ(expected, Produce(&bytewise, 1));
}

TEST_F(T_Pack, Consumer) {
  ObjectPackProducer producer(&pack_of_three_);
  shash::Any digest(shash::kShake128);
  producer.GetDigest(&digest);
  std::vector<unsigned char> buf(8192);
  const unsigned got = producer.ProduceNext(8192, &buf[0]);

  ConsumerCallbacks callbacks;
  ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
  consumer.RegisterListener(&ConsumerCallbacks::OnEvent, &callbacks);
  // Two different contents carry the same id in this pack and the consumer still ends in
  // kStateDone. It checks the header against the digest, not the objects against their ids.
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer.ConsumeNext(got, &buf[0]));
  EXPECT_EQ(3u, callbacks.total_objects);
  EXPECT_EQ(pack_of_three_.size(), callbacks.total_size);

  // Without the reset the counts would add up over both runs, to 6 objects.
  callbacks.Reset();
  ObjectPackConsumer consumer_two(digest, producer.GetHeaderSize());
  consumer_two.RegisterListener(&ConsumerCallbacks::OnEvent, &callbacks);
  for (unsigned i = 0; i < got; ++i) consumer_two.ConsumeNext(1, &buf[i]);
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer_two.ConsumeNext(0, NULL));
  EXPECT_EQ(3u, callbacks.total_objects);
  EXPECT_EQ(4097u, callbacks.total_size);

  // Objects come out as they went in: order, hashes with suffix, bytes, and
  // the empty one as one event.
  const size_t piece_sizes[] = {1, 7, 161, 200, 4096, 8192};
  for (unsigned p = 0; p < sizeof(piece_sizes) / sizeof(piece_sizes[0]); ++p) {
    RecordingCallbacks recorder;
    ObjectPackConsumer consumer_three(digest, producer.GetHeaderSize());
    consumer_three.RegisterListener(&RecordingCallbacks::OnEvent, &recorder);
    EXPECT_EQ(ObjectPackBuild::kStateDone,
              ConsumeInPieces(&consumer_three, ExpectedStreamOfThree(),
                              piece_sizes[p]));
    // Has to be an ASSERT, as the lines below index all three entries.
    ASSERT_EQ(3u, recorder.objects.size()) << piece_sizes[p];
    EXPECT_EQ(std::string(4096, '\0'), recorder.objects[0].content);
    EXPECT_EQ(hash_partial_.ToString(true),
              recorder.objects[1].id.ToString(true));
    EXPECT_EQ("", recorder.objects[1].content);
    EXPECT_EQ("1", recorder.objects[2].content);
    EXPECT_EQ(ObjectPack::kCas, recorder.objects[2].type);
  }
}

TEST_F(T_Pack, ConsumerEmpty) {
  ObjectPackProducer producer(&pack_);
  shash::Any digest(shash::kShake128);
  producer.GetDigest(&digest);
  std::vector<unsigned char> buf(4096);
  const unsigned got = producer.ProduceNext(4096, &buf[0]);

  ConsumerCallbacks callbacks;
  ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
  consumer.RegisterListener(&ConsumerCallbacks::OnEvent, &callbacks);
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer.ConsumeNext(got, &buf[0]));
  EXPECT_EQ(0u, callbacks.total_objects);
  EXPECT_EQ(0u, callbacks.total_size);
  // Passing no bytes after the end is not an error, while one more byte gives kStateTrailingBytes
  // as in ConsumerErrors.
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer.ConsumeNext(0, NULL));

  // No listener is registered here; the state must advance all the same.
  ObjectPackConsumer consumer_two(digest, producer.GetHeaderSize());
  for (unsigned i = 0; i < got; ++i) consumer_two.ConsumeNext(1, &buf[i]);
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer_two.ConsumeNext(0, NULL));
}

// A pack carries named and content-addressed objects side by side; each
// keeps its kind, and a named one its name, on the way through the wire.
TEST_F(T_Pack, NamedBucketsKeepTheirName) {
  ObjectPack pack;
  ObjectPack::BucketHandle marker = pack.NewBucket();
  ObjectPack::BucketHandle data = pack.NewBucket();
  ObjectPack::AddToBucket("abc", 3, data);
  shash::Any marker_id(shash::kSha1);
  shash::HashString("", &marker_id);
  shash::Any data_id(shash::kSha1);
  shash::HashString("abc", &data_id);
  ASSERT_TRUE(pack.CommitBucket(ObjectPack::kNamed, marker_id, marker,
                                ".kelvo_master_replica"));
  // The C line ends with the size and has no name field, so a name given for a kCas object is
  // dropped and comes out empty.
  ASSERT_TRUE(pack.CommitBucket(ObjectPack::kCas, data_id, data, "ignored"));

  ObjectPackProducer producer(&pack);
  const std::string stream = Produce(&producer, 4096);
  const std::string header =
      "V2\nS3\nN2\n--\n"
      "N " + marker_id.ToString(true) + " 0 " +
      Base64Url(".kelvo_master_replica") + "\n"
      "C " + data_id.ToString(true) + " 3\n";
  EXPECT_EQ(header + "abc", stream);

  shash::Any digest(shash::kSha1);
  // Taken after the stream was read out, unlike in the other consumer tests; the digest must not
  // depend on the read position.
  producer.GetDigest(&digest);
  RecordingCallbacks recorder;
  ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
  consumer.RegisterListener(&RecordingCallbacks::OnEvent, &recorder);
  EXPECT_EQ(ObjectPackBuild::kStateDone,
            ConsumeInPieces(&consumer, stream, stream.size()));
  ASSERT_EQ(2u, recorder.objects.size());
  EXPECT_EQ(ObjectPack::kNamed, recorder.objects[0].type);
  EXPECT_EQ(".kelvo_master_replica", recorder.objects[0].name);
  EXPECT_EQ(ObjectPack::kCas, recorder.objects[1].type);
  EXPECT_EQ("", recorder.objects[1].name);
  EXPECT_EQ("abc", recorder.objects[1].content);
}

TEST_F(T_Pack, ConsumerOfProducerFromFile) {
  ObjectPackProducer producer(hash_null_, ffoo_, "the_file_name");
  shash::Any digest(shash::kShake128);
  producer.GetDigest(&digest);
  std::vector<unsigned char> buf(8192);
  const unsigned got = producer.ProduceNext(8192, &buf[0]);

  ConsumerCallbacks callbacks;
  RecordingCallbacks recorder;
  ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
  // Two listeners on one consumer, and both have to see the object.
  consumer.RegisterListener(&ConsumerCallbacks::OnEvent, &callbacks);
  consumer.RegisterListener(&RecordingCallbacks::OnEvent, &recorder);
  EXPECT_EQ(ObjectPackBuild::kStateDone, consumer.ConsumeNext(got, &buf[0]));
  EXPECT_EQ(1u, callbacks.total_objects);
  EXPECT_EQ(foo_content_.size(), callbacks.total_size);
  ASSERT_EQ(1u, recorder.objects.size());
  EXPECT_EQ(ObjectPack::kNamed, recorder.objects[0].type);
  EXPECT_EQ("the_file_name", recorder.objects[0].name);
  EXPECT_EQ(foo_content_, recorder.objects[0].content);
}

// The consumer refuses what does not fit its header.
TEST_F(T_Pack, ConsumerErrors) {
  const std::string stream = ExpectedStreamOfThree();
  const std::string header = stream.substr(0, 161);
  shash::Any digest(shash::kSha1);
  shash::HashString(header, &digest);
  const unsigned char *bytes =
      reinterpret_cast<const unsigned char *>(stream.data());

  {
    shash::Any wrong(shash::kSha1);
    // The stream itself is intact; only the expected digest belongs to a different text.
    shash::HashString(header + "x", &wrong);
    ObjectPackConsumer consumer(wrong, 161);
    EXPECT_EQ(ObjectPackBuild::kStateCorrupt,
              consumer.ConsumeNext(stream.size(), bytes));
    // errors are final
    EXPECT_EQ(ObjectPackBuild::kStateCorrupt, consumer.ConsumeNext(1, bytes));
  }
  {
    // The announced length alone causes this error, as the digest and the bytes are the ones
    // accepted in the next block.
    ObjectPackConsumer consumer(digest, ObjectPackConsumer::kMaxHeaderSize + 1);
    EXPECT_EQ(ObjectPackBuild::kStateHeaderTooBig,
              consumer.ConsumeNext(stream.size(), bytes));
  }
  {
    ObjectPackConsumer consumer(digest, 161);
    EXPECT_EQ(ObjectPackBuild::kStateDone,
              consumer.ConsumeNext(stream.size(), bytes));
    EXPECT_EQ(ObjectPackBuild::kStateTrailingBytes,
              consumer.ConsumeNext(1, bytes));
  }
  {
    const std::string longer = stream + "extra";
    // Surplus bytes count as an error even when they arrive in the same call as the complete
    // objects.
    ObjectPackConsumer consumer(digest, 161);
    EXPECT_EQ(ObjectPackBuild::kStateTrailingBytes,
              consumer.ConsumeNext(
                  longer.size(),
                  reinterpret_cast<const unsigned char *>(longer.data())));
  }

  const std::string hash = hash_null_.ToString(true);
  // Each entry breaks one rule of the header format. In the last one 18446744073709551615 + 2
  // wraps around 64 bits to 1, which equals S1, so comparing a plain sum would not notice it.
  const std::string bad_headers[] = {
      "V1\nS1\nN1\n--\nC " + hash + " 1\n",              // version
      "S1\nN1\n--\nC " + hash + " 1\n",                  // no version
      "V2\nS2\nN1\n--\nC " + hash + " 1\n",              // size sum
      "V2\nS1\nN2\n--\nC " + hash + " 1\n",              // count
      "V2\nS1\nN1\n--\nX " + hash + " 1\n",              // kind
      "V2\nS1\nN1\n--\nC " + hash + " 1x\n",             // size text
      "V2\nS1\nN1\n--\nC " + hash + "\n",                // no size
      "V2\nS1\nN1\n--\nN " + hash + " 1\n",              // no name
      "V2\nS1\nN1\n--\nN " + hash + " 1 ***\n",          // bad name
      "V2\nS1\nN1\n",                                    // no separator
      // sizes that only add up by wrapping around
      "V2\nS1\nN2\n--\nC " + hash + " 18446744073709551615\nC " + hash +
          " 2\n",
  };
  for (unsigned i = 0; i < sizeof(bad_headers) / sizeof(bad_headers[0]); ++i) {
    const std::string &h = bad_headers[i];
    shash::Any d(shash::kSha1);
    // The digest is computed from the broken header itself, so the digest check passes and the
    // error has to come from parsing.
    shash::HashString(h, &d);
    ObjectPackConsumer consumer(d, h.size());
    // The x supplies the one content byte that S1 announces.
    const std::string input = h + "x";
    EXPECT_EQ(ObjectPackBuild::kStateBadFormat,
              consumer.ConsumeNext(
                  input.size(),
                  reinterpret_cast<const unsigned char *>(input.data())))
        << i;
  }
}

TEST_F(T_Pack, RealWorld) { RealWorld(); }

// All rounds run on one fixture and so on one pack_, which is already nearly full after the first.
TEST_F(T_Pack, RealWorldSlow) {
  for (unsigned i = 0; i < 64; ++i) RealWorld();
}

TEST_F(T_Pack, PreserveContentHash) {
  std::vector<unsigned char> content(4096, 6);
  shash::Any hash(shash::kSha1);
  shash::HashMem(&content[0], content.size(), &hash);
  hash_string_saved_ = hash.ToString(true);

  ObjectPack pack(ObjectPack::kDefaultLimit);
  ObjectPack::BucketHandle handle = pack.NewBucket();
  ObjectPack::AddToBucket(&content[0], content.size(), handle);
  pack.CommitBucket(ObjectPack::kCas, hash, handle);

  ObjectPackProducer serializer(&pack);
  shash::Any digest(shash::kSha1);
  serializer.GetDigest(&digest);
  PreserveContentCallbacks callbacks;
  ObjectPackConsumer deserializer(digest, serializer.GetHeaderSize());
  deserializer.RegisterListener(&PreserveContentCallbacks::OnEvent,
                                &callbacks);
  std::vector<unsigned char> buf(8192);
  // The header takes 63 bytes, and 63 + 4096 = 4159 is below 8192, so one call delivers
  // everything.
  const unsigned got = serializer.ProduceNext(8192, &buf[0]);
  EXPECT_EQ(ObjectPackBuild::kStateDone,
            deserializer.ConsumeNext(got, &buf[0]));
  EXPECT_EQ(hash_string_saved_, callbacks.hash_string_recovered_);
}

TEST_F(T_Pack, MultipleCallbacksPerFile) {
  std::vector<unsigned char> content(4 * 1024 * 1024, 6);
  // The id has a suffix that ToString(true) includes, so losing it on the wire would fail the
  // comparison at the end.
  shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
  shash::HashMem(&content[0], content.size(), &hash);
  hash_string_saved_ = hash.ToString(true);

  ObjectPack pack(ObjectPack::kDefaultLimit);
  ObjectPack::BucketHandle handle = pack.NewBucket();
  ObjectPack::AddToBucket(&content[0], content.size(), handle);
  pack.CommitBucket(ObjectPack::kCas, hash, handle);

  ObjectPackProducer serializer(&pack);
  shash::Any digest(shash::kSha1);
  serializer.GetDigest(&digest);
  PreserveContentCallbacks callbacks;
  ObjectPackConsumer deserializer(digest, serializer.GetHeaderSize());
  deserializer.RegisterListener(&PreserveContentCallbacks::OnEvent,
                                &callbacks);
  std::vector<unsigned char> buf(4096);
  ObjectPackBuild::State state = ObjectPackBuild::kStateContinue;
  while (state == ObjectPackBuild::kStateContinue) {
    const unsigned got = serializer.ProduceNext(4096, &buf[0]);
    // Ends the test if the producer runs dry while the consumer still wants more; the loop would
    // otherwise never finish.
    ASSERT_GT(got, 0u);
    state = deserializer.ConsumeNext(got, &buf[0]);
  }
  EXPECT_EQ(ObjectPackBuild::kStateDone, state);
  // Reads of 4096 bytes are gathered into events of 128 KiB, and 4 MiB / 128 KiB = 32.
  EXPECT_EQ(32u, callbacks.num_calls_);
  EXPECT_EQ(hash_string_saved_, callbacks.hash_string_recovered_);
}

// Pieces come straight from the caller's buffer when they are large, and
// from the 128 KiB accumulator when they are small.
TEST_F(T_Pack, ConsumerPieceSizes) {
  // The 17 extra bytes remain after 8 full pieces of 128 KiB and must be delivered as well.
  std::vector<unsigned char> content(1024 * 1024 + 17);
  for (size_t i = 0; i < content.size(); ++i) content[i] = i % 253;
  ObjectPack pack(ObjectPack::kDefaultLimit);
  ObjectPack::BucketHandle handle = pack.NewBucket();
  ObjectPack::AddToBucket(&content[0], content.size(), handle);
  ASSERT_TRUE(pack.CommitBucket(ObjectPack::kCas, hash_null_, handle));
  ObjectPackProducer producer(&pack);
  const std::string stream = Produce(&producer, 65536);
  shash::Any digest(shash::kSha1);
  producer.GetDigest(&digest);

  const size_t pieces[] = {stream.size(), 300000, 1000};
  // Upper bounds for buf_size. The whole stream at once may yield the object in one event, 300000
  // is above 131072 and may pass uncut, and pieces of 1000 may be gathered only up to the
  // accumulator's size.
  const unsigned max_pieces[] = {1024 * 1024 + 17, 300000, 128 * 1024};
  for (unsigned i = 0; i < 3; ++i) {
    RecordingCallbacks recorder;
    ObjectPackConsumer consumer(digest, producer.GetHeaderSize());
    consumer.RegisterListener(&RecordingCallbacks::OnEvent, &recorder);
    EXPECT_EQ(ObjectPackBuild::kStateDone,
              ConsumeInPieces(&consumer, stream, pieces[i]));
    ASSERT_EQ(1u, recorder.objects.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of more than a
    // megabyte.
    EXPECT_TRUE(recorder.objects[0].content ==
                std::string(content.begin(), content.end()));
    EXPECT_LE(recorder.max_piece, max_pieces[i]) << pieces[i];
  }
}
