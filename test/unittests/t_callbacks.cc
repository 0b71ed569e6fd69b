/*
 * Checks that plain functions, member functions and member functions with a stored extra argument
 * can all be run through callback objects, with one argument or with none. Small handler types
 * record what they receive in a counter or result field, and the tests compare that record before
 * and after a call. The first tests build Callback, BoundCallback and BoundClosure directly; the
 * later ones take a CallbackBase from the MakeCallback and MakeClosure factories and hold it in a
 * UniquePtr. Some records are global or static and outlive a test, so their start values are part
 * of what the tests rely on.
 */
#include <gtest/gtest.h>

#include "kelvo/util/async.h"
#include "kelvo/util/pointer.h"

namespace {

// Shared by the whole process. VoidCallback expects to find 0 here, so another test that ran
// CallbackFnVoid before it would break that check.
int callback_fn_void_calls = 0;
const int closure_data_item = 93142;

// The argument arrives as a const reference to the callback's type. With bool * this makes the
// pointer const but not the bool behind it, so the write reaches the caller's variable.
void CallbackFn(bool *const &flag) { *flag = true; }
void CallbackFnVoid() { ++callback_fn_void_calls; }

// Handlers take this by value, so changes they made to it would not reach the object the test
// holds.
struct ClosureData {
  ClosureData() : data(closure_data_item) {}
  int data;
};

class DummyCallbackDelegate {
 public:
  // -1 stands for "not called yet". CallbackMdVoid increments, so the first call already shows as
  // a change from -1 to 0.
  DummyCallbackDelegate() : callback_result(-1) {}
  void CallbackMd(const int &value) { callback_result = value; }
  void CallbackMdVoid() { ++callback_result; }
  // The value comes with each call, while data was fixed when the closure was built. For example,
  // 1337 + 93142 gives 94479.
  void CallbackClosureMd(const int &value, ClosureData data) {
    callback_result = value + data.data;
  }
  void CallbackClosureMdVoid(ClosureData data) { callback_result = data.data; }

  int callback_result;
};

class DummyCallbackable : public Callbackable<int> {
 public:
  DummyCallbackable() : callback_result(-1) {}
  // A static function has no object to write to, so its result goes to the static member instead
  // of callback_result.
  static void CallbackFn(const int &value) { g_callback_result = value; }
  void CallbackMd(const int &value) { callback_result = value; }
  void CallbackClosureMd(const int &value, ClosureData data) {
    callback_result = value + data.data;
  }

  int callback_result;
  static int g_callback_result;
};
int DummyCallbackable::g_callback_result = -1;

class DummyCallbackableVoid : public Callbackable<void> {
 public:
  DummyCallbackableVoid() : callback_result(-1) {}
  static void CallbackFn() { ++g_void_callback_calls; }
  void CallbackMd() { ++callback_result; }
  void CallbackClosureMd(ClosureData data) { callback_result = data.data; }

  int callback_result;
  // Starts at 0 and not at -1, because it counts calls and the test compares it with the number of
  // calls made.
  static int g_void_callback_calls;
};
int DummyCallbackableVoid::g_void_callback_calls = 0;

}  // anonymous namespace

TEST(T_Callbacks, SimpleCallback) {
  bool flag = false;
  Callback<bool *> callback(&CallbackFn);
  callback(&flag);
  EXPECT_TRUE(flag);
}

TEST(T_Callbacks, BoundCallback) {
  DummyCallbackDelegate delegate;
  ASSERT_EQ(-1, delegate.callback_result);
  BoundCallback<int, DummyCallbackDelegate> callback(
      &DummyCallbackDelegate::CallbackMd, &delegate);
  callback(42);
  EXPECT_EQ(42, delegate.callback_result);
}

TEST(T_Callbacks, BoundClosure) {
  DummyCallbackDelegate delegate;
  ClosureData closure_data;
  ASSERT_EQ(-1, delegate.callback_result);
  ASSERT_EQ(closure_data_item, closure_data.data);
  BoundClosure<int, DummyCallbackDelegate, ClosureData> callback(
      &DummyCallbackDelegate::CallbackClosureMd, &delegate, closure_data);
  // Building the closure must neither run the member function nor alter the caller's data.
  EXPECT_EQ(-1, delegate.callback_result);
  EXPECT_EQ(closure_data_item, closure_data.data);
  callback(1337);
  EXPECT_EQ(closure_data_item, closure_data.data);
  EXPECT_EQ(closure_data_item + 1337, delegate.callback_result);
  // The closure keeps its own copy, taken when it was made.
  closure_data.data = 0;
  // A closure that merely referred to closure_data would now yield 0 + 1 = 1. The expected 93143
  // comes from the stored 93142.
  callback(1);
  EXPECT_EQ(closure_data_item + 1, delegate.callback_result);
}

TEST(T_Callbacks, VoidCallback) {
  Callback<void> callback(&CallbackFnVoid);
  // Still 0 after construction: only the call operator may run the function.
  EXPECT_EQ(0, callback_fn_void_calls);
  callback();
  EXPECT_EQ(1, callback_fn_void_calls);
  callback();
  EXPECT_EQ(2, callback_fn_void_calls);
}

TEST(T_Callbacks, VoidBoundCallback) {
  DummyCallbackDelegate delegate;
  ASSERT_EQ(-1, delegate.callback_result);
  BoundCallback<void, DummyCallbackDelegate> callback(
      &DummyCallbackDelegate::CallbackMdVoid, &delegate);
  // From here the result moves from -1 through 0 and 1 to 2, one step per call, which shows that a
  // callback can be used repeatedly.
  EXPECT_EQ(-1, delegate.callback_result);
  callback();
  EXPECT_EQ(0, delegate.callback_result);
  callback();
  EXPECT_EQ(1, delegate.callback_result);
  callback();
  EXPECT_EQ(2, delegate.callback_result);
}

TEST(T_Callbacks, VoidBoundClosure) {
  DummyCallbackDelegate delegate;
  ClosureData closure_data;
  ASSERT_EQ(-1, delegate.callback_result);
  ASSERT_EQ(closure_data_item, closure_data.data);
  BoundClosure<void, DummyCallbackDelegate, ClosureData> callback(
      &DummyCallbackDelegate::CallbackClosureMdVoid, &delegate, closure_data);
  EXPECT_EQ(-1, delegate.callback_result);
  EXPECT_EQ(closure_data_item, closure_data.data);
  callback();
  EXPECT_EQ(closure_data_item, closure_data.data);
  // The handler assigns and does not add, so the result is exactly the stored 93142 with no trace
  // of the initial -1.
  EXPECT_EQ(closure_data_item, delegate.callback_result);
}

TEST(T_Callbacks, CallbackableCallback) {
  ASSERT_EQ(-1, DummyCallbackable::g_callback_result);
  // The call goes through the CallbackBase interface, so the caller need not know which kind of
  // callback the factory made. The UniquePtr takes over the returned object.
  UniquePtr<CallbackBase<int> > callback(
      Callbackable<int>::MakeCallback(&DummyCallbackable::CallbackFn));
  EXPECT_EQ(-1, DummyCallbackable::g_callback_result);
  (*callback)(1337);
  EXPECT_EQ(1337, DummyCallbackable::g_callback_result);
  // The static result survives this test, so it is set back to the -1 that the first assertion
  // expects if the test runs again in the same process.
  DummyCallbackable::g_callback_result = -1;
  ASSERT_EQ(-1, DummyCallbackable::g_callback_result);
}

TEST(T_Callbacks, CallbackableBoundCallback) {
  DummyCallbackable callbackable;
  ASSERT_EQ(-1, callbackable.callback_result);
  // The bound object is passed by address and has to outlive the callback. Declared first, it is
  // destroyed last.
  UniquePtr<CallbackBase<int> > callback(Callbackable<int>::MakeCallback(
      &DummyCallbackable::CallbackMd, &callbackable));
  (*callback)(1337);
  EXPECT_EQ(1337, callbackable.callback_result);
}

TEST(T_Callbacks, CallbackableBoundClosure) {
  DummyCallbackable callbackable;
  ClosureData closure_data;
  ASSERT_EQ(-1, callbackable.callback_result);
  ASSERT_EQ(closure_data_item, closure_data.data);
  UniquePtr<CallbackBase<int> > callback(Callbackable<int>::MakeClosure(
      &DummyCallbackable::CallbackClosureMd, &callbackable, closure_data));
  EXPECT_EQ(closure_data_item, closure_data.data);
  EXPECT_EQ(-1, callbackable.callback_result);
  (*callback)(1337);
  EXPECT_EQ(closure_data_item, closure_data.data);
  EXPECT_EQ(1337 + closure_data_item, callbackable.callback_result);
}

TEST(T_Callbacks, CallbackableVoidCallback) {
  ASSERT_EQ(0, DummyCallbackableVoid::g_void_callback_calls);
  UniquePtr<CallbackBase<void> > callback(
      Callbackable<void>::MakeCallback(&DummyCallbackableVoid::CallbackFn));
  EXPECT_EQ(0, DummyCallbackableVoid::g_void_callback_calls);
  (*callback)();
  EXPECT_EQ(1, DummyCallbackableVoid::g_void_callback_calls);
  (*callback)();
  EXPECT_EQ(2, DummyCallbackableVoid::g_void_callback_calls);
  (*callback)();
  EXPECT_EQ(3, DummyCallbackableVoid::g_void_callback_calls);
  // Puts the static counter back to its start value, which the first assertion of this test
  // depends on.
  DummyCallbackableVoid::g_void_callback_calls = 0;
  ASSERT_EQ(0, DummyCallbackableVoid::g_void_callback_calls);
}

TEST(T_Callbacks, CallbackableVoidBoundCallback) {
  DummyCallbackableVoid callbackable;
  ASSERT_EQ(-1, callbackable.callback_result);
  UniquePtr<CallbackBase<void> > callback(Callbackable<void>::MakeCallback(
      &DummyCallbackableVoid::CallbackMd, &callbackable));
  EXPECT_EQ(-1, callbackable.callback_result);
  (*callback)();
  // One call lifts -1 to 0; the next one gives 1.
  EXPECT_EQ(0, callbackable.callback_result);
  (*callback)();
  EXPECT_EQ(1, callbackable.callback_result);
  (*callback)();
}

TEST(T_Callbacks, CallbackableVoidBoundClosure) {
  DummyCallbackableVoid callbackable;
  ClosureData closure_data;
  ASSERT_EQ(-1, callbackable.callback_result);
  ASSERT_EQ(closure_data_item, closure_data.data);
  UniquePtr<CallbackBase<void> > callback(Callbackable<void>::MakeClosure(
      &DummyCallbackableVoid::CallbackClosureMd, &callbackable, closure_data));
  EXPECT_EQ(closure_data_item, closure_data.data);
  EXPECT_EQ(-1, callbackable.callback_result);
  (*callback)();
  EXPECT_EQ(closure_data_item, closure_data.data);
  // With no call argument, the closure data is the single input, so the result equals
  // closure_data_item.
  EXPECT_EQ(closure_data_item, callbackable.callback_result);
}
