// Hand-written COM plumbing for the stand-in's objects: reference counting, QueryInterface over a
// list of interface ids, a small owning pointer, and the lists of event handlers.
#pragma once

#include "session.hpp"

#include <WebView2.h>

#include <atomic>
#include <initializer_list>
#include <utility>
#include <vector>

namespace standin {

template <class T>
class Ref {
public:
  Ref() = default;
  Ref(T* p) : p_(p) { if (p_) p_->AddRef(); }  // NOLINT: takes a new reference
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->Release(); }
  // Takes over a reference that the caller already owns.
  static Ref adopt(T* p) { Ref r; r.p_ = p; return r; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For [out] parameters: hands a new reference to the caller.
  HRESULT copy_to(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

private:
  T* p_ = nullptr;
};

// The common part of every object: I is the most derived interface it implements; `ids` lists
// the interface ids QueryInterface answers besides IUnknown (`accepts`). Objects start with one reference,
// which the creator adopts.
template <class I>
class Unknown : public I {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IID_IUnknown && !accepts(iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

protected:
  explicit Unknown(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  virtual ~Unknown() = default;
  virtual bool accepts(REFIID iid) const = 0;
  static bool is(REFIID iid, std::initializer_list<const IID*> ids) {
    for (const IID* id : ids)
      if (iid == *id) return true;
    return false;
  }

  HRESULT unimplemented(const char* method) {
    if (session_) session_->not_implemented(method);
    else log(std::string("not implemented: ") + method);
    return E_NOTIMPL;
  }

  std::shared_ptr<Session> session_;

private:
  std::atomic<ULONG> refs_ = 1;
};

// The stub of a method the stand-in does not implement.
#define STANDIN_NOTIMPL(iface, name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return unimplemented(#iface "::" #name); }

template <class Handler>
class Handlers {
public:
  HRESULT add(Handler* handler, EventRegistrationToken* token, std::int64_t& next_token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_token;
    list_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  void clear() { list_.clear(); }
  bool empty() const { return list_.empty(); }
  // Calls every handler in the order they were added. A handler that adds or removes handlers
  // changes the next event, not this one.
  template <class Sender, class Args>
  void invoke(Sender* sender, Args* args) {
    auto copy = list_;
    for (auto& [token, handler] : copy) handler->Invoke(sender, args);
  }

private:
  std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

}  // namespace standin
