/*
 * Turns byte strings into stored objects and publishes catalog entries that refer to them. Plain
 * files go into the caller's DirSpec at once, while chunked files wait in chunked_files_ until
 * Apply runs. Apply commits the DirSpec first and the waiting files second, so a directory that
 * the spec creates can serve as the parent of a chunked file.
 */
#include "test/common/repo_contents.h"

#include <unistd.h>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"

shash::Any RepoContents::Store(const std::string &content,
                               shash::Suffix suffix) {
  // The counter gives each temporary file its own name within this object. The file is needed only
  // until the tool has compressed it into the storage.
  const std::string path =
      tool_->repo_name() + "/content." + StringifyUint(next_tmp_++);
  if (!SafeWriteToFile(content, path, 0600)) return shash::Any();
  const shash::Any hash = tool_->CompressAndStore(path, suffix);
  unlink(path.c_str());
  return hash;
}

bool RepoContents::AddFile(DirSpec *spec, const std::string &name,
                           const std::string &parent,
                           const std::string &content) {
  const shash::Any hash = Store(content);
  if (hash.IsNull()) return false;
  return spec->AddFile(name, parent, hash.ToString(), content.size(),
                       XattrList(), shash::kSuffixNone);
}

bool RepoContents::AddChunkedFile(const std::string &name,
                                  const std::string &parent,
                                  const std::string &content,
                                  size_t chunk_size, bool whole_file_hash) {
  ChunkedFile file;
  file.name = name;
  file.parent = parent;
  file.size = content.size();
  // Without whole_file_hash this value, which has an algorithm but no computed digest, goes into
  // the catalog entry.
  file.hash = shash::Any(shash::kSha1);
  if (whole_file_hash) {
    file.hash = Store(content);
    if (file.hash.IsNull()) return false;
  }
  // Ten bytes with a chunk_size of 4 give pieces at offsets 0, 4 and 8 with lengths 4, 4 and 2.
  // The chunk_size must be above zero for the offset to advance.
  for (size_t offset = 0; offset < content.size(); offset += chunk_size) {
    const std::string piece = content.substr(offset, chunk_size);
    const shash::Any chunk_hash = Store(piece, shash::kSuffixPartial);
    if (chunk_hash.IsNull()) return false;
    file.chunks.push_back(FileChunk(chunk_hash, offset, piece.size()));
  }
  // Empty content produces no pieces, so it is refused and nothing is queued.
  if (file.chunks.empty()) return false;
  chunked_files_.push_back(file);
  return true;
}

bool RepoContents::Apply(const DirSpec &spec) {
  if (!tool_->ApplyAtRootHash(tool_->manifest()->catalog_hash(), spec))
    return false;
  if (chunked_files_.empty()) {
    tool_->DestroyCatalogManager();
    return true;
  }
  // The manager that applied the spec is still open here and takes the second revision; it is
  // destroyed on the way out.
  catalog::WritableCatalogManager *mgr = tool_->catalog_mgr();
  for (unsigned i = 0; i < chunked_files_.size(); ++i) {
    const ChunkedFile &file = chunked_files_[i];
    FileChunkList chunks;
    for (unsigned j = 0; j < file.chunks.size(); ++j)
      chunks.PushBack(file.chunks[j]);
    catalog::DirectoryEntry entry =
        catalog::DirectoryEntryTestFactory::RegularFile(file.name, file.size,
                                                       file.hash);
    mgr->AddChunkedFile(entry, XattrList(), file.parent, chunks);
  }
  // Emptied before the commit, so a later Apply does not add these files again, whatever the
  // commit returns.
  chunked_files_.clear();
  const bool retval = mgr->Commit(false, 0, tool_->manifest());
  tool_->DestroyCatalogManager();
  return retval;
}

std::string RandomContent(size_t size, unsigned seed) {
  std::string result(size, '\0');
  // The multiplication wraps at 32 bits before it is widened; seed 0 starts from state 1.
  uint64_t state = seed * 2654435761U + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a linear congruential generator modulo a power of two repeat after short
    // periods, so the top byte is used.
    result[i] = static_cast<char>(state >> 56);
  }
  return result;
}
