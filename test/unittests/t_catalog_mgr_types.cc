/*
 * Checks how two inode annotations translate raw inodes and back, what a catalog context reports
 * with and without a given mountpoint, and that counters can be found by name in the registry they
 * were built on. No catalog file is needed. Ownership is made visible by an ensemble whose
 * destructor bumps an integer living in the test.
 */
#include <gtest/gtest.h>

#include "kelvo/catalog_mgr_types.h"
#include "kelvo/statistics.h"

namespace {

// Tells its destruction, so that ownership by the context shows.
class CountedEnsemble : public manifest::ManifestEnsemble {
 public:
  explicit CountedEnsemble(int *destroyed) : destroyed_(destroyed) {}
  virtual ~CountedEnsemble() { ++(*destroyed_); }

 private:
  int *destroyed_;
};

}  // anonymous namespace

TEST(T_CatalogMgrTypes, InodeAnnotations) {
  catalog::InodeGenerationAnnotation plain;
  catalog::InodeNfsGenerationAnnotation nfs;
  plain.IncGeneration(1000);
  nfs.IncGeneration(1000);
  EXPECT_EQ(1000u, plain.GetGeneration());
  EXPECT_EQ(1256u, plain.Annotate(256));
  EXPECT_EQ(256u, plain.Strip(1256));
  EXPECT_FALSE(plain.ValidInode(999));
  EXPECT_TRUE(plain.ValidInode(1000));

  EXPECT_EQ(256u, nfs.Annotate(256));
  // The NFS variant keeps 256 fixed: 3 is lifted to it and 256 stays, while 257 gets the
  // generation, 257 + 1000 = 1257.
  EXPECT_EQ(256u, nfs.Annotate(3));
  EXPECT_EQ(1257u, nfs.Annotate(257));
  EXPECT_EQ(256u, nfs.Strip(256));
  EXPECT_EQ(257u, nfs.Strip(1257));
  EXPECT_TRUE(nfs.ValidInode(256));
  EXPECT_FALSE(nfs.ValidInode(300));
}

TEST(T_CatalogMgrTypes, CatalogContext) {
  catalog::CatalogContext context;
  EXPECT_FALSE(context.IsRootCatalog());
  EXPECT_EQ("invalid", context.mountpoint().ToString());
  EXPECT_EQ(uint64_t(-1), context.root_ctlg_revision());
  EXPECT_EQ(catalog::kCtlgNoLocationNeeded, context.root_ctlg_location());
  EXPECT_TRUE(context.hash().IsNull());
  EXPECT_TRUE(context.manifest_ensemble() == NULL);

  // An explicitly given empty path makes a root context, unlike the default constructor above with
  // its "invalid" mountpoint.
  catalog::CatalogContext root(shash::Any(), PathString(),
                               catalog::kCtlgLocationMounted);
  EXPECT_TRUE(root.IsRootCatalog());
  EXPECT_EQ(catalog::kCtlgLocationMounted, root.root_ctlg_location());
  *root.GetSqlitePathPtr() = "/tmp/x";
  EXPECT_EQ("/tmp/x", root.sqlite_path());

  // Declared outside the block because the owner's destruction at the end of the block writes to
  // it.
  int destroyed = 0;
  {
    catalog::CatalogContext owner(shash::Any(), PathString("/n", 2));
    owner.TakeManifestEnsemble(new CountedEnsemble(&destroyed));
    EXPECT_TRUE(owner.manifest_ensemble() != NULL);
    EXPECT_EQ(0, destroyed);
  }
  EXPECT_EQ(1, destroyed);
}

TEST(T_CatalogMgrTypes, Statistics) {
  perf::Statistics registry;
  catalog::Statistics statistics(&registry);
  statistics.n_listing->Inc();
  EXPECT_EQ(1, registry.Lookup("catalog_mgr.n_listing")->Get());
  EXPECT_TRUE(registry.Lookup("catalog_revision") == statistics.catalog_revision);
  EXPECT_TRUE(registry.Lookup("catalog_mgr.ns_write_lock") ==
              statistics.ns_write_lock);
}
