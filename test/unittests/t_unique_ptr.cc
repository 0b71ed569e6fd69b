#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/util/pointer.h"

namespace {

class Foo {
 public:
  explicit Foo(const int32_t identifier)
      : identifier(identifier),
        local_constructor_calls(1),
        local_destructor_calls(0),
        local_method_calls(0) {
    ++global_constructor_calls;
  }
  ~Foo() { ++global_destructor_calls; }

  int32_t GetIdentifier() const {
    ++global_method_calls;
    ++local_method_calls;
    return identifier;
  }

  const int32_t identifier;
  uint32_t local_constructor_calls;
  uint32_t local_destructor_calls;
  mutable uint32_t local_method_calls;

  static uint32_t global_constructor_calls;
  static uint32_t global_destructor_calls;
  static uint32_t global_method_calls;
};

uint32_t Foo::global_constructor_calls = 0;
uint32_t Foo::global_destructor_calls = 0;
uint32_t Foo::global_method_calls = 0;

}  // anonymous namespace

class T_UniquePtr : public ::testing::Test {
 protected:
  void SetUp() {
    Foo::global_constructor_calls = 0;
    Foo::global_destructor_calls = 0;
    Foo::global_method_calls = 0;
  }
};

#define EXPECT_CTOR_DTOR(ctor, dtor)                    \
  do {                                                  \
    EXPECT_EQ(ctor##U, Foo::global_constructor_calls);  \
    EXPECT_EQ(dtor##U, Foo::global_destructor_calls);   \
  } while (0)

TEST_F(T_UniquePtr, NullInitialisation) {
  EXPECT_CTOR_DTOR(0, 0);
  {
    UniquePtr<Foo> foo;
    EXPECT_FALSE(foo.IsValid());
    EXPECT_EQ(NULL, foo.weak_ref());
    Foo *object = new Foo(42);
    EXPECT_EQ(1U, object->local_constructor_calls);
    foo = object;
    EXPECT_TRUE(foo.IsValid());
    EXPECT_CTOR_DTOR(1, 0);
  }
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, DirectInitialisation) {
  {
    UniquePtr<Foo> foo(new Foo(1337));
    EXPECT_CTOR_DTOR(1, 0);
  }
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, WeakReference) {
  EXPECT_CTOR_DTOR(0, 0);
  {
    UniquePtr<Foo> foo;
    Foo *object = new Foo(27);
    foo = object;
    EXPECT_TRUE(foo.IsValid());
    EXPECT_CTOR_DTOR(1, 0);

    Foo *weak_foo = foo.weak_ref();
    EXPECT_EQ(object, weak_foo);
    EXPECT_EQ(27, weak_foo->GetIdentifier());
    EXPECT_EQ(1U, weak_foo->local_constructor_calls);
    EXPECT_EQ(1U, Foo::global_constructor_calls);
  }
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, PointerDereference) {
  Foo *object = new Foo(911);
  EXPECT_EQ(1U, object->local_constructor_calls);
  {
    UniquePtr<Foo> foo(object);
    EXPECT_CTOR_DTOR(1, 0);
    EXPECT_EQ(911, (*foo).identifier);
    EXPECT_EQ(object, &(*foo));
    EXPECT_EQ(911, foo->identifier);
    EXPECT_EQ(1U, foo->local_constructor_calls);
    EXPECT_EQ(1U, Foo::global_constructor_calls);
    EXPECT_EQ(0U, foo->local_destructor_calls);
    const Foo &foo_reference = *foo;
    EXPECT_EQ(911, foo_reference.identifier);
  }
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, PointerDereferenceAndMethodCall) {
  Foo *object = new Foo(87465);
  EXPECT_EQ(1U, object->local_constructor_calls);
  {
    UniquePtr<Foo> foo(object);
    EXPECT_CTOR_DTOR(1, 0);
    EXPECT_EQ(87465, foo->GetIdentifier());
    EXPECT_EQ(87465, (*foo).GetIdentifier());
    EXPECT_EQ(1U, foo->local_constructor_calls);
    EXPECT_EQ(1U, Foo::global_constructor_calls);
    EXPECT_EQ(0U, foo->local_destructor_calls);
    const Foo &foo_reference = *foo;
    EXPECT_EQ(87465, foo_reference.GetIdentifier());
    EXPECT_EQ(3U, Foo::global_method_calls);
  }
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, ReleaseOwnership) {
  Foo *weak_foo = NULL;
  {
    Foo *object = new Foo(837456);
    EXPECT_EQ(1U, object->local_constructor_calls);
    UniquePtr<Foo> foo(object);
    EXPECT_CTOR_DTOR(1, 0);
    weak_foo = foo.Release();
    EXPECT_EQ(object, weak_foo);
    EXPECT_FALSE(foo.IsValid());
  }
  EXPECT_CTOR_DTOR(1, 0);
  EXPECT_EQ(0U, weak_foo->local_destructor_calls);
  EXPECT_EQ(837456, weak_foo->GetIdentifier());
  delete weak_foo;
  EXPECT_CTOR_DTOR(1, 1);
}

TEST_F(T_UniquePtr, AssignmentOperator) {
  UniquePtr<Foo> foo(new Foo(12342));
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_EQ(0U, foo->local_destructor_calls);
  EXPECT_CTOR_DTOR(1, 0);

  foo = NULL;
  EXPECT_FALSE(foo.IsValid());
  EXPECT_CTOR_DTOR(1, 1);

  foo = new Foo(871256);
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_EQ(0U, foo->local_destructor_calls);
  EXPECT_CTOR_DTOR(2, 1);
  EXPECT_EQ(871256, foo->GetIdentifier());
  EXPECT_EQ(1U, foo->local_method_calls);

  foo = new Foo(1343);
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_EQ(0U, foo->local_destructor_calls);
  EXPECT_CTOR_DTOR(3, 2);
  EXPECT_EQ(1343, foo->GetIdentifier());
  EXPECT_EQ(1U, foo->local_method_calls);

  foo.Destroy();
  EXPECT_FALSE(foo.IsValid());
  EXPECT_CTOR_DTOR(3, 3);
  foo.Destroy();
  EXPECT_CTOR_DTOR(3, 3);
}

TEST_F(T_UniquePtr, SelfAssignment) {
  Foo *bare_foo = new Foo(12342);
  UniquePtr<Foo> foo(bare_foo);
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_CTOR_DTOR(1, 0);

  foo = bare_foo;
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_CTOR_DTOR(1, 0);

  (foo = bare_foo) = bare_foo;
  EXPECT_EQ(1U, foo->local_constructor_calls);
  EXPECT_CTOR_DTOR(1, 0);

  EXPECT_EQ(12342, foo->GetIdentifier());
  EXPECT_EQ(1U, foo->local_method_calls);
  EXPECT_EQ(0U, Foo::global_destructor_calls);

  foo = NULL;
  EXPECT_CTOR_DTOR(1, 1);
}

// Run under the address sanitizer, a typed delete of malloc'd memory is
// reported as a mismatch; a leak as a leak.
TEST_F(T_UniquePtr, VoidPtr) {
  UniquePtr<void> p(malloc(1024));
  EXPECT_TRUE(p.IsValid());
  EXPECT_TRUE(p.weak_ref() != NULL);

  UniquePtr<void> p2;
  EXPECT_FALSE(p2.IsValid());
  EXPECT_EQ(NULL, p2.weak_ref());

  UniquePtr<unsigned char> bytes(static_cast<unsigned char *>(malloc(16)));
  *bytes = 'k';
  EXPECT_EQ('k', bytes.weak_ref()[0]);
}
