#ifndef TEST_COMMON_PLUGIN_ADAPTER_H_
#define TEST_COMMON_PLUGIN_ADAPTER_H_

#include "kelvo/util/plugin.h"

// Lets tests reset a plugin registry, which products keep to themselves.
class PolymorphicConstructionUnittestAdapter {
 public:
  template <class AbstractProductT>
  static void UnregisterAllPlugins() {
    AbstractProductT::UnregisterAllPlugins();
  }
};

#endif  // TEST_COMMON_PLUGIN_ADAPTER_H_
