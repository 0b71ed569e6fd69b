/*
 * Builds directory entries by writing the fields of a default-constructed DirectoryEntry directly,
 * so whatever a method does not set keeps its default. The kind of an entry comes from the file
 * type bits at the top of its octal mode, helped by a flag for nested catalog mountpoints, chunked
 * files and external files. The methods share no state and check nothing.
 */
#include "test/common/directory_entry_factory.h"

namespace catalog {

DirectoryEntry DirectoryEntryTestFactory::RegularFile(const std::string &name,
                                                      unsigned size,
                                                      shash::Any hash) {
  DirectoryEntry dirent;
  // The mode splits into 0100000 for a regular file and the permissions 0644.
  dirent.mode_ = 0100644;
  dirent.name_.Assign(name.data(), name.length());
  dirent.size_ = size;
  dirent.checksum_ = hash;
  return dirent;
}

DirectoryEntry DirectoryEntryTestFactory::Directory(
    const std::string &name, unsigned size, shash::Any hash,
    bool is_nested_catalog_mountpoint) {
  DirectoryEntry dirent;
  dirent.mode_ = 040775;
  dirent.name_.Assign(name.data(), name.length());
  dirent.size_ = size;
  dirent.is_nested_catalog_mountpoint_ = is_nested_catalog_mountpoint;
  dirent.checksum_ = hash;
  return dirent;
}

DirectoryEntry DirectoryEntryTestFactory::Symlink(const std::string &name,
                                                  unsigned size,
                                                  const std::string &symlink) {
  DirectoryEntry dirent;
  // 0120000 marks a symbolic link. The size is taken from the caller and not derived from the
  // length of the target.
  dirent.mode_ = 0120777;
  dirent.name_.Assign(name.data(), name.length());
  dirent.size_ = size;
  dirent.symlink_.Assign(symlink.data(), symlink.length());
  return dirent;
}

DirectoryEntry DirectoryEntryTestFactory::ChunkedFile(shash::Any content_hash) {
  DirectoryEntry dirent;
  dirent.mode_ = 0100644;
  dirent.checksum_ = content_hash;
  dirent.is_chunked_file_ = true;
  return dirent;
}

DirectoryEntry DirectoryEntryTestFactory::ExternalFile() {
  DirectoryEntry dirent;
  dirent.mode_ = 0100644;
  dirent.is_external_file_ = true;
  return dirent;
}

DirectoryEntry DirectoryEntryTestFactory::SpecialFile() {
  DirectoryEntry dirent;
  // One digit shorter than the regular file mode on purpose of type: 0010000 is a FIFO, with
  // permissions 0644.
  dirent.mode_ = 010644;
  return dirent;
}

// The kind depends on metadata.mode alone, and the chunked, external and mountpoint flags stay at
// their defaults.
DirectoryEntry DirectoryEntryTestFactory::Make(const Metadata &metadata) {
  DirectoryEntry dirent;
  dirent.name_.Assign(metadata.name.data(), metadata.name.length());
  dirent.mode_ = metadata.mode;
  dirent.uid_ = metadata.uid;
  dirent.gid_ = metadata.gid;
  dirent.size_ = metadata.size;
  dirent.mtime_ = metadata.mtime;
  dirent.symlink_.Assign(metadata.symlink.data(), metadata.symlink.length());
  dirent.linkcount_ = metadata.linkcount;
  dirent.has_xattrs_ = metadata.has_xattrs;
  dirent.checksum_ = metadata.checksum;
  dirent.is_hidden_ = metadata.is_hidden;
  return dirent;
}

}  // namespace catalog
