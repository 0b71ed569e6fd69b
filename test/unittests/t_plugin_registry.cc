#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include "kelvo/util/atomic.h"
#include "kelvo/util/plugin.h"

namespace {

atomic_int32 g_register_calls = 0;
atomic_int32 g_go = 0;

// A family without introspection (no description type).
class Product : public PolymorphicConstruction<Product, int> {
 public:
  explicit Product(const int &param) : param_(param) {}
  virtual ~Product() {}
  static void RegisterPlugins();
  int param() const { return param_; }

 private:
  int param_;
};

class PositiveProduct : public Product {
 public:
  explicit PositiveProduct(const int &param) : Product(param) {}
  static bool WillHandle(const int &param) { return param > 0; }
};

void Product::RegisterPlugins() {
  atomic_inc32(&g_register_calls);
  // Widens the window in which a second thread could register as well.
  usleep(50000);
  RegisterPlugin<PositiveProduct>();
}

class Barren : public PolymorphicConstruction<Barren, int> {
 public:
  static void RegisterPlugins() {}
};

void *ConstructOne(void *data) {
  while (atomic_read32(&g_go) == 0) {
  }
  return Product::Construct(*static_cast<int *>(data));
}

}  // anonymous namespace

// Threads that use a fresh registry at the same moment register it once
// and all see the registered plugin.
TEST(T_PluginRegistry, ConcurrentFirstUse) {
  const unsigned kThreads = 8;
  pthread_t threads[kThreads];
  int params[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    params[i] = i + 1;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, ConstructOne, &params[i]));
  }
  atomic_write32(&g_go, 1);
  for (unsigned i = 0; i < kThreads; ++i) {
    void *result = NULL;
    pthread_join(threads[i], &result);
    Product *product = static_cast<Product *>(result);
    ASSERT_TRUE(product != NULL);
    EXPECT_EQ(params[i], product->param());
    delete product;
  }
  EXPECT_EQ(1, atomic_read32(&g_register_calls));
  EXPECT_EQ(NULL, Product::Construct(0));
  EXPECT_EQ(1, atomic_read32(&g_register_calls));
}

TEST(T_PluginRegistry, FamilyWithoutPlugins) {
  EXPECT_DEATH(Barren::Construct(1), "!registered_plugins_.empty\\(\\)");
}
