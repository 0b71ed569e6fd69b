#ifndef TEST_COMMON_REPO_CONTENTS_H_
#define TEST_COMMON_REPO_CONTENTS_H_

// Real objects for a repository of the catalog test tool: files whose
// contents a client can fetch and check byte for byte, chunked files with
// their chunk objects and chunk lists included.

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"

class CatalogTestTool;
class DirSpec;

class RepoContents {
 public:
  // The tool must have been initialised.
  explicit RepoContents(CatalogTestTool *tool) : tool_(tool), next_tmp_(0) {}

  // Stores the content as a zlib object and adds the file to spec.
  bool AddFile(DirSpec *spec, const std::string &name,
               const std::string &parent, const std::string &content);
  // Stores the content in pieces of chunk_size bytes (the last one may be
  // shorter); the whole file is stored and named by the entry only with
  // whole_file_hash.
  bool AddChunkedFile(const std::string &name, const std::string &parent,
                      const std::string &content, size_t chunk_size,
                      bool whole_file_hash);
  // Publishes spec and then the chunked files as new revisions on top of
  // the tool's current root catalog; the tool's manifest names the result.
  bool Apply(const DirSpec &spec);

  // Stores one zlib object; the null hash on failure.  Chunks of files carry
  // the suffix shash::kSuffixPartial.
  shash::Any Store(const std::string &content,
                   shash::Suffix suffix = shash::kSuffixNone);

 private:
  struct ChunkedFile {
    std::string name;
    std::string parent;
    uint64_t size;
    shash::Any hash;
    std::vector<FileChunk> chunks;
  };

  CatalogTestTool *tool_;
  std::vector<ChunkedFile> chunked_files_;
  unsigned next_tmp_;
};

// size bytes of pseudo-random data, the same for the same seed.
std::string RandomContent(size_t size, unsigned seed);

#endif  // TEST_COMMON_REPO_CONTENTS_H_
