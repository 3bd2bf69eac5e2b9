// Records of objects obtained from a repository: how they hold their libgit2
// handle and learn that the repository was disposed.
#pragma once

#include <utility>

#include "glue.h"
#include "core/result.h"

namespace gn {

// A derived object's handle in one of three forms:
//  - shared: on the owner's finalize chain, never outliving the owner;
//  - owned: released with the record itself;
//  - borrowed: memory of another object, kept alive by a parent reference.
// `owned` false means the pointer lies inside another handle and is never
// freed itself (a commit's signature, a tree's entry).
// The form is stated when the handle is made: a borrowed handle (a tree
// entry from an iterator) holds a parent reference too, so the presence of
// one does not tell the forms apart.
enum class HandleForm : uint8_t { Shared, Owned, Borrowed };

template <class T, auto Free>
class DerivedHandle {
 public:
  using pointer = T*;
  DerivedHandle() = default;
  static DerivedHandle shared(ParentRef owner, T* h, bool owned = true) {
    DerivedHandle d;
    d.shared_ = SharedHandle<T, Free>(std::move(owner), h, owned);
    d.form_ = HandleForm::Shared;
    return d;
  }
  static DerivedHandle owned(T* h, bool owned = true) {
    DerivedHandle d;
    d.ptr_ = h;
    d.own_ = owned;
    d.form_ = HandleForm::Owned;
    return d;
  }
  static DerivedHandle borrowed(ParentRef keep, T* h) {
    DerivedHandle d;
    d.ptr_ = h;
    d.keep_ = std::move(keep);
    d.form_ = HandleForm::Borrowed;
    return d;
  }
  DerivedHandle(DerivedHandle&& o) noexcept
      : shared_(std::move(o.shared_)), form_(o.form_), ptr_(o.ptr_), own_(o.own_), keep_(std::move(o.keep_)) {
    o.ptr_ = nullptr;
    o.own_ = false;
  }
  DerivedHandle& operator=(DerivedHandle&& o) noexcept {
    if (this != &o) {
      this->~DerivedHandle();
      new (this) DerivedHandle(std::move(o));
    }
    return *this;
  }
  ~DerivedHandle() {
    if (own_ && ptr_) Free(ptr_);
    ptr_ = nullptr;
  }

  // Null once the owner's chain was released: a borrowed pointer lies in
  // memory that went with it.
  T* get() const {
    if (form_ == HandleForm::Shared) return shared_.get();
    if (form_ == HandleForm::Borrowed && keep_ && keep_.cell()->closed) return nullptr;
    return ptr_;
  }
  HandleForm form() const { return form_; }
  bool is_owned_form() const { return form_ == HandleForm::Owned; }
  // The parent reference of the shared and borrowed forms, else null.
  const ParentRef* parent() const {
    if (form_ == HandleForm::Shared) return &shared_.parent();
    if (form_ == HandleForm::Borrowed) return &keep_;
    return nullptr;
  }
  ParentRef* parent() { return const_cast<ParentRef*>(std::as_const(*this).parent()); }
  ReleaseNode* release_node() const { return form_ == HandleForm::Shared ? shared_.node() : nullptr; }

 private:
  SharedHandle<T, Free> shared_;
  HandleForm form_ = HandleForm::Owned;
  T* ptr_ = nullptr;
  bool own_ = false;
  ParentRef keep_;
};

// A record holding one libgit2 handle and its repository's AliveFlag.
template <ClassId Id, class T, auto Free>
struct HandleRecord : Record {
  static constexpr ClassId kClass = Id;
  using handle_type = DerivedHandle<T, Free>;

  HandleRecord(handle_type h, AliveFlag a) : Record(Id), handle(std::move(h)), alive(std::move(a)) {}
  // The handle, or the disposed error when the repository is gone.
  Result<T*> get() const {
    if (!is_alive(alive)) return disposed_error();
    return handle.get();
  }
  bool is_alive_now() const { return is_alive(alive); }
  ParentRef* parent_ref() override { return handle.parent(); }
  ReleaseNode* release_node() override { return handle.release_node(); }

  handle_type handle;
  AliveFlag alive;
};

}  // namespace gn

namespace gn {

// Another parent reference to the owner of a record in shared form, for a
// result that the same owner keeps alive (a resolved reference, a branch's
// upstream). Throws as ParentRef::copy.
template <class R>
ParentRef same_owner(const R& rec) {
  const ParentRef* p = rec.handle.parent();
  return p ? p->copy() : ParentRef();
}

}  // namespace gn
