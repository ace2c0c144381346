#pragma once
// The little of COM the host needs: a counted reference to a runtime object, and handler
// objects whose Invoke runs a std::function.

#include <windows.h>
// after windows.h
#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

#include "base/log.hpp"

namespace brimlet::desktop::win {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Takes a reference the caller already holds (an out parameter's).
  static ComRef adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own (an object passed to a callback).
  static ComRef share(T* object) {
    if (object) object->AddRef();
    return adopt(object);
  }
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_) object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For an out parameter: drops what it held.
  T** put() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

// A handler object implementing Interface (whose one method is Invoke(Args...)).
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  using Body = std::function<HRESULT(Args...)>;

  static ComRef<Interface> make(Body body) {
    return ComRef<Interface>::adopt(new Handler(std::move(body)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return body_(args...);
    } catch (...) {
      base::log::debug_error("win", "a WebView2 handler failed");
      return E_FAIL;  // nothing may unwind into the runtime
    }
  }

 private:
  explicit Handler(Body body) : body_(std::move(body)) {}
  ~Handler() = default;

  std::atomic<ULONG> count_{1};
  Body body_;
};

}  // namespace brimlet::desktop::win
