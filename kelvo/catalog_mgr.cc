#include "kelvo/catalog_mgr.h"

#include "kelvo/catalog.h"

namespace catalog {

// The manager over the file catalogs is compiled once, here.
template class AbstractCatalogManager<Catalog>;

}  // namespace catalog
