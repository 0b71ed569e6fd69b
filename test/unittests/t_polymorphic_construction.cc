/*
 * Builds mock products through PolymorphicConstruction and checks by static counters when plugins
 * are registered, which class a parameter selects and what a failing Initialize() leads to. Each
 * concrete mock accepts one value of DecisionType::type in WillHandle(). The abstract mock counts
 * the constructions and initializations of the whole family, the concrete ones count their own, so
 * the totals can be compared. Registry and counters are static and outlive a test, so the fixture
 * empties the registry and zeroes the counters before each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/prng.h"
#include "kelvo/util/plugin.h"
#include "test/common/plugin_adapter.h"

namespace {

// Serves as the argument of WillHandle() and of the constructors. The default type -1 belongs to
// no mock, so a parameter left unset yields NULL instead of a product.
struct DecisionType {
  DecisionType() : type(-1), fail(false) {}
  int type;
  bool fail;
};

struct IntrospectionType {
  IntrospectionType(const int type, const std::string &message)
      : message(message), type(type) {}
  std::string message;
  int type;
};

// Keeps the counters that are common to the three concrete mocks. Each of those declares its own
// constructor_calls, which hides this one, so building one FirstPolyCtorMock adds 1 here and 1
// there.
class AbstractPolyCtorMock
    : public PolymorphicConstruction<AbstractPolyCtorMock, DecisionType,
                                     IntrospectionType> {
 public:
  explicit AbstractPolyCtorMock(const DecisionType &param) : param_(param) {
    ++constructor_calls;
  }
  virtual ~AbstractPolyCtorMock() {}

  // Counts the call before looking at param_.fail, so a failed run shows up in initialize_calls
  // and initializes_failed alike. The tests expect NULL from Construct() after a false result.
  virtual bool Initialize() {
    ++initialize_calls;
    if (param_.fail) {
      ++initializes_failed;
      return false;
    }
    return true;
  }

  // Covers the base counters only. The derived classes hide it with their own Reset(), which is
  // why ResetAll() names every class.
  static void Reset() {
    constructor_calls = 0;
    initialize_calls = 0;
    initializes_failed = 0;
    register_plugin_calls = 0;
  }
  static void ResetAll();
  static void RegisterPlugins();

  static unsigned int constructor_calls;
  static unsigned int initialize_calls;
  static unsigned int initializes_failed;
  static unsigned int register_plugin_calls;

 protected:
  // A copy, so the product does not depend on the caller's parameter staying alive.
  const DecisionType param_;
};

unsigned int AbstractPolyCtorMock::constructor_calls = 0;
unsigned int AbstractPolyCtorMock::initialize_calls = 0;
unsigned int AbstractPolyCtorMock::initializes_failed = 0;
unsigned int AbstractPolyCtorMock::register_plugin_calls = 0;

typedef AbstractPolyCtorMock::IntrospectionData IntrospectionData;

// Accepts type 0. The three ids differ, so at most one mock accepts a parameter and the order of
// registration has no say in what is built.
class FirstPolyCtorMock : public AbstractPolyCtorMock {
 public:
  explicit FirstPolyCtorMock(const DecisionType &param)
      : AbstractPolyCtorMock(param) {
    ++constructor_calls;
  }
  static void Reset() { constructor_calls = 0; }
  static bool WillHandle(const DecisionType &param) {
    return param.type == type_id;
  }
  static IntrospectionType GetInfo() {
    return IntrospectionType(type_id, message);
  }

  static const int type_id;
  static const std::string message;
  static unsigned int constructor_calls;
};
// The ids 0, 1 and 2 follow the order in RegisterPlugins(); the introspection test compares them
// with the index of the entry.
const int FirstPolyCtorMock::type_id = 0;
const std::string FirstPolyCtorMock::message = "Hello from First.";
unsigned int FirstPolyCtorMock::constructor_calls = 0;

class SecondPolyCtorMock : public AbstractPolyCtorMock {
 public:
  explicit SecondPolyCtorMock(const DecisionType &param)
      : AbstractPolyCtorMock(param) {
    ++constructor_calls;
  }
  static void Reset() { constructor_calls = 0; }
  static bool WillHandle(const DecisionType &param) {
    return param.type == type_id;
  }
  static IntrospectionType GetInfo() {
    return IntrospectionType(type_id, message);
  }

  static const int type_id;
  static const std::string message;
  static unsigned int constructor_calls;
};
const int SecondPolyCtorMock::type_id = 1;
const std::string SecondPolyCtorMock::message = "Second calling!";
unsigned int SecondPolyCtorMock::constructor_calls = 0;

// Differs from the other mocks by its own Initialize(), so the tests can see that the call made on
// a fresh product reaches an override.
class ThirdPolyCtorMock : public AbstractPolyCtorMock {
 public:
  explicit ThirdPolyCtorMock(const DecisionType &param)
      : AbstractPolyCtorMock(param) {
    ++constructor_calls;
  }
  static void Reset() {
    constructor_calls = 0;
    initialize_calls = 0;
  }
  static bool WillHandle(const DecisionType &param) {
    return param.type == type_id;
  }
  static IntrospectionType GetInfo() {
    return IntrospectionType(type_id, message);
  }
  virtual bool Initialize() {
    ++initialize_calls;
    // Goes on to the base version, which keeps the common count and evaluates param_.fail. Without
    // this call a type 2 product could not fail and would be missing from the base counter.
    return AbstractPolyCtorMock::Initialize();
  }

  static const int type_id;
  static const std::string message;
  static unsigned int constructor_calls;
  static unsigned int initialize_calls;
};
const int ThirdPolyCtorMock::type_id = 2;
// Holds bytes outside ASCII, which have to come back from Introspect() unchanged. The space ends
// the hex escape before the next letter.
const std::string ThirdPolyCtorMock::message = "Third \xc3\xa0 l'appareil.";
unsigned int ThirdPolyCtorMock::constructor_calls = 0;
unsigned int ThirdPolyCtorMock::initialize_calls = 0;

void AbstractPolyCtorMock::ResetAll() {
  AbstractPolyCtorMock::Reset();
  FirstPolyCtorMock::Reset();
  SecondPolyCtorMock::Reset();
  ThirdPolyCtorMock::Reset();
}

// Counts its own calls so that the tests can tell a first use from a later one. The order below is
// the order of the entries in Introspect().
void AbstractPolyCtorMock::RegisterPlugins() {
  ++register_plugin_calls;
  RegisterPlugin<FirstPolyCtorMock>();
  RegisterPlugin<SecondPolyCtorMock>();
  RegisterPlugin<ThirdPolyCtorMock>();
}

}  // anonymous namespace

class T_PolymorphicConstruction : public ::testing::Test {
 protected:
  // Empties the registry as well as the counters: with plugins left over from an earlier test, the
  // first Construct() would not register again and register_plugin_calls would stay 0 instead of
  // 1.
  void SetUp() {
    PolymorphicConstructionUnittestAdapter::UnregisterAllPlugins<
        AbstractPolyCtorMock>();
    AbstractPolyCtorMock::ResetAll();
  }

  // Constructs one product and checks the counters that every single
  // construction determines.
  void ConstructOnce(int type, bool fail, bool expect_product) {
    DecisionType param;
    param.type = type;
    param.fail = fail;
    AbstractPolyCtorMock *product = AbstractPolyCtorMock::Construct(param);
    EXPECT_EQ(expect_product, product != NULL) << type << " " << fail;
    // Also runs for NULL, where delete does nothing.
    delete product;
  }
};

// Registration is lazy: emptying the registry in SetUp() must not fill it again.
TEST_F(T_PolymorphicConstruction, Noop) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
}

// Introspection needs the plugins registered but no product, so only register_plugin_calls moves.
TEST_F(T_PolymorphicConstruction, Introspect) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  const IntrospectionData v = AbstractPolyCtorMock::Introspect();
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(0u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(0u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, ThirdPolyCtorMock::constructor_calls);

  // One entry per plugin, in registration order.
  ASSERT_EQ(3u, v.size());
  const std::string *messages[] = {&FirstPolyCtorMock::message,
                                   &SecondPolyCtorMock::message,
                                   &ThirdPolyCtorMock::message};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, v[i].type);
    EXPECT_EQ(*messages[i], v[i].message);
  }

  AbstractPolyCtorMock::Introspect();
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
}

// One construction per table row; each starts from an empty registry.
TEST_F(T_PolymorphicConstruction, CreateFirst) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  ConstructOnce(0, false, true);
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(1u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, ThirdPolyCtorMock::constructor_calls);
}

// Calls Construct() directly, unlike its neighbours, because the concrete class of the product is
// checked too.
TEST_F(T_PolymorphicConstruction, CreateSecond) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  DecisionType param;
  param.type = 1;
  AbstractPolyCtorMock *product = AbstractPolyCtorMock::Construct(param);
  // A cast of NULL gives NULL again, so this also fails when nothing was built.
  EXPECT_TRUE(dynamic_cast<SecondPolyCtorMock *>(product) != NULL);
  delete product;
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(0u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, ThirdPolyCtorMock::constructor_calls);
}

TEST_F(T_PolymorphicConstruction, CreateThird) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  ConstructOnce(2, false, true);
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(0u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::initialize_calls);
}

// Tries the values next to the valid range 0 to 2. No mock accepts -1 or 3, so no constructor
// runs, and the fail flag of the second call plays no part.
TEST_F(T_PolymorphicConstruction, CreateUnknown) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  ConstructOnce(-1, false, false);
  ConstructOnce(3, true, false);
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(0u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(0u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, ThirdPolyCtorMock::constructor_calls);
}

TEST_F(T_PolymorphicConstruction, CreateAll) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  for (int type = 0; type < 3; ++type) {
    DecisionType param;
    param.type = type;
    AbstractPolyCtorMock *product = AbstractPolyCtorMock::Construct(param);
    ASSERT_TRUE(product != NULL);
    delete product;
  }
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(3u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(3u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(1u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::initialize_calls);
}

TEST_F(T_PolymorphicConstruction, CreateMany) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  Prng prng;
  prng.InitLocaltime();
  const unsigned kRuns = 100000;
  unsigned ctors[4] = {0, 0, 0, 0};
  for (unsigned i = 0; i < kRuns; ++i) {
    DecisionType param;
    // Gives 0 to 3. Type 3 has no plugin, so about a quarter of the runs end in NULL.
    param.type = prng.Next(4);
    AbstractPolyCtorMock *product = AbstractPolyCtorMock::Construct(param);
    if (param.type == 3) {
      EXPECT_EQ(NULL, product);
    } else {
      EXPECT_TRUE(product != NULL);
      delete product;
    }
    ++ctors[param.type];
  }
  // Leaves out ctors[3], as those runs build nothing. With 25100, 24900 and 25000 hits for types 0
  // to 2, the base counters must read 75000 and ctors[3] 25000.
  const unsigned all_ctors = ctors[0] + ctors[1] + ctors[2];
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(all_ctors, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(all_ctors, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(ctors[0], FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[1], SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[2], ThirdPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[2], ThirdPolyCtorMock::initialize_calls);
  EXPECT_EQ(kRuns - all_ctors, ctors[3]);
}

// The object is built and initialized once, and only then given up; no other plugin is tried in
// its place.
TEST_F(T_PolymorphicConstruction, FailedInitOfFirst) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  ConstructOnce(0, true, false);
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initializes_failed);
  EXPECT_EQ(1u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, ThirdPolyCtorMock::constructor_calls);
}

TEST_F(T_PolymorphicConstruction, FailedInitOfThird) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  ConstructOnce(2, true, false);
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(1u, AbstractPolyCtorMock::initializes_failed);
  EXPECT_EQ(0u, FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(0u, SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::constructor_calls);
  EXPECT_EQ(1u, ThirdPolyCtorMock::initialize_calls);
}

// Mixes random types with random failures. A failed product was still built and initialized, so
// those counters match the tally no matter how many runs failed.
TEST_F(T_PolymorphicConstruction, CreateManyWithFailures) {
  EXPECT_EQ(0u, AbstractPolyCtorMock::register_plugin_calls);
  Prng prng;
  prng.InitLocaltime();
  const unsigned kRuns = 100000;
  unsigned ctors[4] = {0, 0, 0, 0};
  unsigned fails = 0;
  for (unsigned i = 0; i < kRuns; ++i) {
    DecisionType param;
    param.type = prng.Next(4);
    param.fail = (prng.Next(2) == 0);
    AbstractPolyCtorMock *product = AbstractPolyCtorMock::Construct(param);
    if (param.fail || param.type == 3) {
      EXPECT_EQ(NULL, product);
      // Type 3 never gets as far as Initialize(), so its fail flag must not count: type 1 with
      // fail adds one, type 3 with fail adds none.
      if (param.fail && param.type <= 2) ++fails;
    } else {
      EXPECT_TRUE(product != NULL);
      delete product;
    }
    ++ctors[param.type];
  }
  const unsigned all_ctors = ctors[0] + ctors[1] + ctors[2];
  EXPECT_EQ(1u, AbstractPolyCtorMock::register_plugin_calls);
  EXPECT_EQ(all_ctors, AbstractPolyCtorMock::constructor_calls);
  EXPECT_EQ(all_ctors, AbstractPolyCtorMock::initialize_calls);
  EXPECT_EQ(ctors[0], FirstPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[1], SecondPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[2], ThirdPolyCtorMock::constructor_calls);
  EXPECT_EQ(ctors[2], ThirdPolyCtorMock::initialize_calls);
  EXPECT_EQ(kRuns - all_ctors, ctors[3]);
  EXPECT_EQ(fails, AbstractPolyCtorMock::initializes_failed);
}
