#ifndef KELVO_UTIL_PLUGIN_H_
#define KELVO_UTIL_PLUGIN_H_

// Plugin registry: turns a parameter into an object of the right concrete
// class of a family. The family's abstract base derives from
// PolymorphicConstruction over itself and offers a static RegisterPlugins()
// that calls RegisterPlugin<Concrete>() for every member, in the order in
// which they are to be asked. Each concrete class offers
//   static bool WillHandle(const ParameterT &param);
//   explicit Concrete(const ParameterT &param);
//   static InfoT GetInfo();             // unless InfoT is void
// and may override Initialize() to reject an object after construction.

#include <pthread.h>

#include <cassert>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/mutex.h"

class PolymorphicConstructionUnittestAdapter;

template <class AbstractProductT, typename ParameterT, typename InfoT>
class AbstractFactory {
 public:
  AbstractFactory() {}
  virtual ~AbstractFactory() {}

  virtual bool WillHandle(const ParameterT &param) const = 0;
  virtual AbstractProductT *Construct(const ParameterT &param) const = 0;
  virtual InfoT Introspect() const = 0;
};

template <class ConcreteProductT, class AbstractProductT, typename ParameterT,
          typename InfoT>
class AbstractFactoryImpl2
    : public AbstractFactory<AbstractProductT, ParameterT, InfoT> {
 public:
  bool WillHandle(const ParameterT &param) const {
    return ConcreteProductT::WillHandle(param);
  }
  AbstractProductT *Construct(const ParameterT &param) const {
    return new ConcreteProductT(param);
  }
};

template <class ConcreteProductT, class AbstractProductT, typename ParameterT,
          typename InfoT>
class AbstractFactoryImpl
    : public AbstractFactoryImpl2<ConcreteProductT, AbstractProductT,
                                  ParameterT, InfoT> {
 public:
  InfoT Introspect() const { return ConcreteProductT::GetInfo(); }
};

template <class ConcreteProductT, class AbstractProductT, typename ParameterT>
class AbstractFactoryImpl<ConcreteProductT, AbstractProductT, ParameterT, void>
    : public AbstractFactoryImpl2<ConcreteProductT, AbstractProductT,
                                  ParameterT, void> {
 public:
  void Introspect() const {}
};


// The registry; its data are static per family.
template <class AbstractProductT, typename ParameterT, typename InfoT>
class PolymorphicConstructionImpl {
  friend class PolymorphicConstructionUnittestAdapter;

 protected:
  typedef AbstractFactory<AbstractProductT, ParameterT, InfoT> Factory;
  // Owns the factories it holds at program exit.
  class RegisteredPlugins : public std::vector<Factory *> {
   public:
    ~RegisteredPlugins() {
      for (unsigned i = 0; i < this->size(); ++i) delete (*this)[i];
    }
  };

 public:
  virtual ~PolymorphicConstructionImpl() {}

  // The initialised product of the first plugin, in registration order,
  // that accepts the parameter and initialises; NULL if there is none.
  // The caller owns the product.
  static AbstractProductT *Construct(const ParameterT &param) {
    LazilyRegisterPlugins();
    typename RegisteredPlugins::const_iterator i = registered_plugins_.begin();
    typename RegisteredPlugins::const_iterator iend = registered_plugins_.end();
    for (; i != iend; ++i) {
      if (!(*i)->WillHandle(param)) continue;
      AbstractProductT *product = (*i)->Construct(param);
      // Called through the base, where the hook is accessible.
      PolymorphicConstructionImpl *base = product;
      if (base->Initialize()) return product;
      delete product;
    }
    return NULL;
  }

 protected:
  PolymorphicConstructionImpl() {}
  virtual bool Initialize() { return true; }

  template <class ConcreteProductT>
  static void RegisterPlugin() {
    registered_plugins_.push_back(
        new AbstractFactoryImpl<ConcreteProductT, AbstractProductT, ParameterT,
                                InfoT>());
  }

  // Registers the family once, however many threads ask at the same time.
  static void LazilyRegisterPlugins() {
    if (atomic_read32(&needs_init_)) {
      MutexLockGuard guard(init_mutex_);
      if (atomic_read32(&needs_init_)) {
        AbstractProductT::RegisterPlugins();
        atomic_dec32(&needs_init_);
      }
    }
    assert(!registered_plugins_.empty());
  }

  // Only while no other thread uses the registry; the next Construct or
  // Introspect registers the family again.
  static void UnregisterAllPlugins() {
    for (unsigned i = 0; i < registered_plugins_.size(); ++i)
      delete registered_plugins_[i];
    registered_plugins_.clear();
    atomic_write32(&needs_init_, 1);
  }

  static RegisteredPlugins registered_plugins_;
  static atomic_int32 needs_init_;
  static pthread_mutex_t init_mutex_;
};

template <class AbstractProductT, typename ParameterT, typename InfoT>
typename PolymorphicConstructionImpl<AbstractProductT, ParameterT,
                                     InfoT>::RegisteredPlugins
    PolymorphicConstructionImpl<AbstractProductT, ParameterT,
                                InfoT>::registered_plugins_;

template <class AbstractProductT, typename ParameterT, typename InfoT>
atomic_int32
    PolymorphicConstructionImpl<AbstractProductT, ParameterT,
                                InfoT>::needs_init_ = 1;

template <class AbstractProductT, typename ParameterT, typename InfoT>
pthread_mutex_t
    PolymorphicConstructionImpl<AbstractProductT, ParameterT,
                                InfoT>::init_mutex_ = PTHREAD_MUTEX_INITIALIZER;


template <class AbstractProductT, typename ParameterT, typename InfoT = void>
class PolymorphicConstruction
    : public PolymorphicConstructionImpl<AbstractProductT, ParameterT, InfoT> {
 private:
  typedef PolymorphicConstructionImpl<AbstractProductT, ParameterT, InfoT>
      Base;

 public:
  typedef std::vector<InfoT> IntrospectionData;

  // One description per registered plugin, in registration order; builds
  // no product.
  static IntrospectionData Introspect() {
    IntrospectionData introspection_data;
    Base::LazilyRegisterPlugins();
    typename Base::RegisteredPlugins::const_iterator i =
        Base::registered_plugins_.begin();
    typename Base::RegisteredPlugins::const_iterator iend =
        Base::registered_plugins_.end();
    for (; i != iend; ++i) introspection_data.push_back((*i)->Introspect());
    return introspection_data;
  }
};

template <class AbstractProductT, typename ParameterT>
class PolymorphicConstruction<AbstractProductT, ParameterT, void>
    : public PolymorphicConstructionImpl<AbstractProductT, ParameterT, void> {
};

#endif  // KELVO_UTIL_PLUGIN_H_
