// Class glue: native records behind JavaScript objects, their lifetimes,
// borrows, and the making of instances.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "binding_error.h"
#include "class_list.h"
#include "env.h"

namespace gn {

const char* class_name(ClassId id);

// ---------------------------------------------------------------------------
// Finalize chains

struct FinalizeCell;

// One release action on an owner's finalize chain.
struct ReleaseNode {
  ReleaseNode() = default;
  ReleaseNode(const ReleaseNode&) = delete;
  ReleaseNode& operator=(const ReleaseNode&) = delete;
  virtual ~ReleaseNode();
  virtual void release() noexcept = 0;
  ReleaseNode* prev = nullptr;  // older
  ReleaseNode* next = nullptr;  // newer
  // The finalize cell of the object whose handle this releases: what was
  // derived from that object goes first.
  std::weak_ptr<FinalizeCell> inner;
  // Native memory reported to the collector for this handle.
  napi_env env = nullptr;
  int64_t external_bytes = 0;
};

// Shared by an object's wrapper and by every parent reference to it. Holds
// the release actions of handles derived from the object, newest first.
struct FinalizeCell {
  FinalizeCell() = default;
  FinalizeCell(const FinalizeCell&) = delete;
  FinalizeCell& operator=(const FinalizeCell&) = delete;
  ~FinalizeCell() { close(); }
  void push(ReleaseNode* n) noexcept;
  void unlink(ReleaseNode* n) noexcept;
  // Releases and frees every action, newest first, each after the chain of
  // its own object; the chain stays closed, so that the records whose handles
  // went forget them.
  void close() noexcept;

  ReleaseNode* head = nullptr;
  // Set once the chain was released (owner finalized or repository disposed).
  bool closed = false;
  // Set by the owner's finalizer before its wrapper reference is deleted.
  bool owner_finalized = false;
};

// ---------------------------------------------------------------------------
// Records

using AliveFlag = std::shared_ptr<std::atomic<bool>>;
inline AliveFlag new_alive_flag() { return std::make_shared<std::atomic<bool>>(true); }
inline bool is_alive(const AliveFlag& f) { return f && f->load(std::memory_order_relaxed); }

class ParentRef;

// The native side of one JavaScript object.
struct Record {
  explicit Record(ClassId id) : class_id(id) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual ~Record() = default;
  // The reference to the object this one was derived from, if any.
  virtual ParentRef* parent_ref() { return nullptr; }
  // The release action of this record's handle on its owner's chain, if any.
  virtual ReleaseNode* release_node() { return nullptr; }
  // Native memory that lives with the object, reported to the collector.
  virtual int64_t external_size() const { return 0; }

  const ClassId class_id;
  // Wrapper entry: the weak reference napi_wrap returned and the finalize
  // cell; empty until the record is wrapped, and the cell until something
  // is derived from the object (most objects never own anything).
  napi_ref wrapper = nullptr;
  std::shared_ptr<FinalizeCell> cell;
  napi_env env = nullptr;
  // Borrow state for the calls that currently use the record.
  uint64_t shared_borrows = 0;
  bool exclusive = false;
};

// The record's finalize cell, made when first needed.
FinalizeCell& finalize_cell(Record& rec);

// A reference from a derived object to the object it came from, keeping the
// owner's JavaScript object alive. Until the derived object is wrapped it is
// a count on the owner's wrapper reference; once wrapped, an edge that the
// collector traces, so that a cycle back to the derived object is collected:
// a private field of the derived object made with it (new_instance), or an
// entry in the environment's owner map (derived object -> owner).
class ParentRef {
 public:
  ParentRef() = default;
  // Throws BindingException ("Class for Type {} not found", "Failed to ref
  // napi reference").
  static ParentRef to(Record& owner);
  ParentRef(ParentRef&& o) noexcept { *this = std::move(o); }
  ParentRef& operator=(ParentRef&& o) noexcept;
  ParentRef(const ParentRef&) = delete;
  ParentRef& operator=(const ParentRef&) = delete;
  ~ParentRef() { reset(); }
  ParentRef copy() const;  // another reference to the same owner
  void reset() noexcept;
  // Moves the edge onto the owner map with `holder`, the object that wraps
  // the record holding this reference. Left counted when that fails.
  void attach(napi_env env, napi_value holder) noexcept;
  // The owner's object when the edge is still to be made, else null;
  // edge_entered says that it was (the count is dropped).
  napi_value edge_owner(napi_env env) const noexcept;
  void edge_entered(napi_env env) noexcept;
  explicit operator bool() const { return cell_ != nullptr; }
  FinalizeCell* cell() const { return cell_.get(); }
  Record* owner() const { return owner_; }

 private:
  std::shared_ptr<FinalizeCell> cell_;
  Record* owner_ = nullptr;
  napi_ref ref_ = nullptr;
  napi_env env_ = nullptr;
  bool counted_ = false;
};

// A libgit2 handle of a derived object, kept on its owner's finalize chain so
// that it never outlives the owner. It is released early when the derived
// object goes first, so a long-lived owner does not accumulate handles.
template <class T, auto Free>
class SharedHandle {
 public:
  SharedHandle() = default;
  SharedHandle(ParentRef parent, T* handle, bool owned = true) : parent_(std::move(parent)) {
    if (parent_.cell()->closed) {
      if (handle && owned) Free(handle);
      return;
    }
    cell_ = new Cell(handle, owned);
    parent_.cell()->push(cell_);
  }
  SharedHandle(SharedHandle&& o) noexcept : parent_(std::move(o.parent_)), cell_(o.cell_) { o.cell_ = nullptr; }
  SharedHandle& operator=(SharedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      parent_ = std::move(o.parent_);
      cell_ = o.cell_;
      o.cell_ = nullptr;
    }
    return *this;
  }
  ~SharedHandle() { reset(); }
  void reset() noexcept {
    if (cell_ && parent_ && !parent_.cell()->closed) {
      parent_.cell()->unlink(cell_);
      cell_->release();
      delete cell_;
    }
    cell_ = nullptr;
    parent_.reset();
  }
  T* get() const { return live() ? cell_->handle : nullptr; }
  const ParentRef& parent() const { return parent_; }
  ParentRef& parent() { return parent_; }
  ReleaseNode* node() const { return live() ? cell_ : nullptr; }

 private:
  struct Cell final : ReleaseNode {
    Cell(T* h, bool o) : handle(h), owned(o) {}
    void release() noexcept override {
      if (handle && owned) Free(handle);
      handle = nullptr;
    }
    T* handle;
    bool owned;
  };
  // The owner's chain frees the cell when it closes.
  bool live() const { return cell_ && !parent_.cell()->closed; }
  ParentRef parent_;
  Cell* cell_ = nullptr;
};

// ---------------------------------------------------------------------------
// Wrapping and unwrapping

// True while the module constructs one of its own instances: constructors
// then return at once and the caller wraps its record.
bool factory_flag();
// True (once) when the running constructor call is the module's own
// construction of an instance: the constructor then returns at once.
bool is_factory_construction(napi_env env, napi_callback_info info);

// Wraps a record into a new instance of its class (the class writers).
// Throws BindingException; the record is released on failure.
napi_value new_instance(napi_env env, std::unique_ptr<Record> rec);
// Wraps a record into a new instance of the class `ctor` (a static factory
// called on it); `js_name` names the factory in failure texts.
napi_value factory_instance(napi_env env, napi_value ctor, std::unique_ptr<Record> rec, const char* js_name);
// Wraps a record into `this` of a constructor call.
void wrap_this(napi_env env, napi_value self, std::unique_ptr<Record> rec);

// The record of `value` when it wraps one of class `id`, else null with the
// status in *status.
Record* unwrap_record(napi_env env, napi_value value, ClassId id, napi_status* status);

// Borrows for the length of one call.
class BorrowScope {
 public:
  BorrowScope() = default;
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;
  ~BorrowScope();
  void borrow(Record* rec, bool exclusive);  // throws BindingException

 private:
  struct Entry {
    Record* rec;
    bool exclusive;
  };
  Entry inline_[4];
  std::vector<Entry> more_;
  size_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Class registration

struct MethodDef {
  std::string name;
  napi_callback cb = nullptr;
  bool is_static = false;
  bool is_constructor = false;
};

// Merges members into a class; may be called several times per class.
void register_class(ClassId id, std::vector<MethodDef> methods, bool iterable = false);

struct ClassEntry {
  std::vector<MethodDef> methods;
  bool iterable = false;
};
const ClassEntry& class_entry(ClassId id);

// Runs once per environment after every class is defined, in the order of
// registration: the parts of a class family written in JavaScript over
// native helpers. Throws BindingException.
using ClassSetup = void (*)(napi_env env);
void register_class_setup(ClassSetup setup);
const std::vector<ClassSetup>& class_setups();
// The environment's constructor of a class. Throws BindingException.
napi_value class_constructor(napi_env env, ClassId id);

// Plain object with all properties defined in one call.
napi_value create_object_with_properties(napi_env env, const napi_property_descriptor* props, size_t count);

}  // namespace gn
