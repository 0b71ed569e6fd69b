#include <stdexcept>
#include <string>

#include "kelvo/catalog.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_diff_tool.h"
#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/diff_listener.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"

namespace publish {

namespace {

// Hands every difference that the tool finds to a listener. The managers
// stay the caller's.
class DiffForwarder : public CatalogDiffTool<catalog::SimpleCatalogManager> {
 public:
  DiffForwarder(catalog::SimpleCatalogManager *old_catalog_mgr,
                catalog::SimpleCatalogManager *new_catalog_mgr,
                DiffListener *listener)
      : CatalogDiffTool<catalog::SimpleCatalogManager>(old_catalog_mgr,
                                                       new_catalog_mgr),
        listener_(listener) {}
  virtual ~DiffForwarder() {}

 protected:
  virtual bool ReportAddition(const PathString &path,
                              const catalog::DirectoryEntry &entry,
                              const XattrList & /* xattrs */,
                              const FileChunkList & /* chunks */) {
    listener_->OnAdd(path.ToString(), entry);
    return true;
  }
  virtual void ReportRemoval(const PathString &path,
                             const catalog::DirectoryEntry &entry) {
    listener_->OnRemove(path.ToString(), entry);
  }
  virtual bool ReportModification(const PathString &path,
                                  const catalog::DirectoryEntry &old_entry,
                                  const catalog::DirectoryEntry &new_entry,
                                  const XattrList & /* xattrs */,
                                  const FileChunkList & /* chunks */) {
    listener_->OnModify(path.ToString(), old_entry, new_entry);
    return true;
  }

 private:
  DiffListener *listener_;
};

}  // anonymous namespace


void Repository::Diff(const std::string &from, const std::string &to,
                      DiffListener *diff_listener) {
  const std::string names[2] = {from, to};
  history::History::Tag tags[2];
  for (unsigned i = 0; i < 2; ++i) {
    const std::string &name = names[i];
    if (!name.empty() && name[0] == kRawHashSymbol) {
      tags[i].name = name.substr(1);
      tags[i].root_hash = shash::MkFromHexPtr(shash::HexPtr(tags[i].name),
                                              shash::kSuffixCatalog);
    } else if (!history_.IsValid() || !history_->GetByName(name, &tags[i])) {
      throw EPublish("unknown repository tag name: " + name);
    }
  }

  diff_listener->OnInit(tags[0], tags[1]);

  // Declared so that the managers go before their statistics.
  perf::Statistics stats[2];
  UniquePtr<catalog::SimpleCatalogManager> mgrs[2];
  for (unsigned i = 0; i < 2; ++i) {
    mgrs[i] = new catalog::SimpleCatalogManager(
        tags[i].root_hash, settings_.url(), settings_.tmp_dir(),
        download_mgr_.weak_ref(), &stats[i], true /* manage_catalog_files */,
        "" /* dir_cache */, false /* copy_to_tmp_dir */);
    // A null hash (a raw hash that is no hex) cannot be loaded either; a
    // catalog that cannot be fetched fails Init, one that cannot be stored
    // locally makes the manager panic.
    bool loaded = false;
    try {
      loaded = !tags[i].root_hash.IsNull() && mgrs[i]->Init();
    } catch (const EPublish &) {
      throw;
    } catch (const std::runtime_error &) {
      loaded = false;
    }
    if (!loaded)
      throw EPublish("cannot load root catalog of tag " + names[i]);
  }

  const catalog::DeltaCounters delta = catalog::Counters::Diff(
      mgrs[0]->GetRootCatalog()->GetCounters(),
      mgrs[1]->GetRootCatalog()->GetCounters());
  diff_listener->OnStats(delta);

  // The tool does not own the managers: they go after it.
  DiffForwarder forwarder(mgrs[0].weak_ref(), mgrs[1].weak_ref(),
                          diff_listener);
  if (!forwarder.Init()) throw EPublish("cannot initialize difference engine");
  // The walk stops at a catalog it can't read; what the listener got so far
  // is not the whole difference.
  if (!forwarder.Run(PathString(""))) {
    throw EPublish("cannot compare the catalogs of " + names[0] + " and " +
                   names[1]);
  }
}

}  // namespace publish
