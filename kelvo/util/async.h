/*
 * Wraps a function or method in an object called through one virtual operator(), so the holder
 * need not know what kind of target it has. The Callbackable factories build the concrete class
 * that fits their arguments and return it as the common base. A call runs directly on the calling
 * thread. Bound objects are held as plain pointers, so a target must outlive its callbacks.
 */
#ifndef KELVO_UTIL_ASYNC_H_
#define KELVO_UTIL_ASYNC_H_

// Callbacks over a parameter type (void for none): a plain function, a member
// function bound to its object, or a member function bound to its object plus
// a copy of closure data taken when the callback is made.

template <typename ParamT>
class CallbackBase {
 public:
  // Virtual because owners delete callbacks through this base.
  virtual ~CallbackBase() {}
  virtual void operator()(const ParamT &value) const = 0;
};

// The general form would declare a const void & parameter, which C++ does not allow; the void
// variants further down exist for the same reason.
template <>
class CallbackBase<void> {
 public:
  virtual ~CallbackBase() {}
  virtual void operator()() const = 0;
};


template <typename ParamT>
class Callback : public CallbackBase<ParamT> {
 public:
  typedef void (*CallbackFunction)(const ParamT &value);

  explicit Callback(CallbackFunction function) : function_(function) {}
  void operator()(const ParamT &value) const { function_(value); }

 private:
  CallbackFunction function_;
};

template <>
class Callback<void> : public CallbackBase<void> {
 public:
  typedef void (*CallbackFunction)();

  explicit Callback(CallbackFunction function) : function_(function) {}
  void operator()() const { function_(); }

 private:
  CallbackFunction function_;
};


template <typename ParamT, class DelegateT>
class BoundCallback : public CallbackBase<ParamT> {
 public:
  typedef void (DelegateT::*CallbackMethod)(const ParamT &value);

  BoundCallback(CallbackMethod method, DelegateT *delegate)
      : delegate_(delegate), method_(method) {}
  // The operator is const, yet the method may change the delegate: constness covers the stored
  // pointer, not the object behind it.
  void operator()(const ParamT &value) const { (delegate_->*method_)(value); }

 private:
  DelegateT *delegate_;
  CallbackMethod method_;
};

template <class DelegateT>
class BoundCallback<void, DelegateT> : public CallbackBase<void> {
 public:
  typedef void (DelegateT::*CallbackMethod)();

  BoundCallback(CallbackMethod method, DelegateT *delegate)
      : delegate_(delegate), method_(method) {}
  void operator()() const { (delegate_->*method_)(); }

 private:
  DelegateT *delegate_;
  CallbackMethod method_;
};


template <typename ParamT, class DelegateT, typename ClosureDataT>
class BoundClosure : public CallbackBase<ParamT> {
 public:
  // The method gets its own copy of the closure data on each call. If the data is a pointer, only
  // the pointer is copied, and what it points to must stay alive as long as the callback is used.
  typedef void (DelegateT::*CallbackMethod)(const ParamT &value,
                                            const ClosureDataT closure_data);

  BoundClosure(CallbackMethod method, DelegateT *delegate,
               const ClosureDataT &closure_data)
      : delegate_(delegate), method_(method), closure_data_(closure_data) {}
  void operator()(const ParamT &value) const {
    (delegate_->*method_)(value, closure_data_);
  }

 private:
  DelegateT *delegate_;
  CallbackMethod method_;
  const ClosureDataT closure_data_;
};

template <class DelegateT, typename ClosureDataT>
class BoundClosure<void, DelegateT, ClosureDataT> : public CallbackBase<void> {
 public:
  typedef void (DelegateT::*CallbackMethod)(const ClosureDataT closure_data);

  BoundClosure(CallbackMethod method, DelegateT *delegate,
               const ClosureDataT &closure_data)
      : delegate_(delegate), method_(method), closure_data_(closure_data) {}
  void operator()() const { (delegate_->*method_)(closure_data_); }

 private:
  DelegateT *delegate_;
  CallbackMethod method_;
  const ClosureDataT closure_data_;
};


// Mixin with factories for the callbacks above; the caller owns the result.
template <typename ParamT>
class Callbackable {
 public:
  typedef CallbackBase<ParamT> CallbackTN;

  static CallbackTN *MakeCallback(
      typename Callback<ParamT>::CallbackFunction function) {
    return new Callback<ParamT>(function);
  }

  // DelegateT is deduced from the delegate argument alone, because the method's type is a nested
  // name that takes no part in deduction. A method inherited from a base class therefore still
  // converts.
  template <class DelegateT>
  static CallbackTN *MakeCallback(
      typename BoundCallback<ParamT, DelegateT>::CallbackMethod method,
      DelegateT *delegate) {
    return new BoundCallback<ParamT, DelegateT>(method, delegate);
  }

  // ClosureDataT is deduced from closure_data and must match the method's parameter type exactly:
  // an int literal for a method that takes unsigned does not compile.
  template <class DelegateT, typename ClosureDataT>
  static CallbackTN *MakeClosure(
      typename BoundClosure<ParamT, DelegateT, ClosureDataT>::CallbackMethod
          method,
      DelegateT *delegate, const ClosureDataT &closure_data) {
    return new BoundClosure<ParamT, DelegateT, ClosureDataT>(method, delegate,
                                                             closure_data);
  }
};

#endif  // KELVO_UTIL_ASYNC_H_
