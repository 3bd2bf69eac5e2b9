#include "glue.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace gn {

namespace {

// Both tables expand the same GN_CLASS_LIST, so one position means the same class in each. Lookups
// index them with the numeric value of ClassId, which therefore has to follow the order of that
// list.
constexpr std::array<const char*, kClassCount> kClassNames = {
#define GN_CLASS_NAME(name, iterable) #name,
    GN_CLASS_LIST(GN_CLASS_NAME)
#undef GN_CLASS_NAME
};
constexpr std::array<bool, kClassCount> kClassIterable = {
#define GN_CLASS_ITERABLE(name, iterable) iterable,
    GN_CLASS_LIST(GN_CLASS_ITERABLE)
#undef GN_CLASS_ITERABLE
};

// The records wrapped on this thread (one environment a thread), so that an
// object wrapped by another module, or by another part of this one, is never
// read as one of our records: a wrap is ours only when its address is here.
// An open-addressing set of addresses: cheaper per object than a type tag
// (a private property holding a BigInt) and its check.
class LiveRecords {
 public:
  ~LiveRecords() { tls_gone() = true; }
  void insert(const Record* r) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = find_slot(key(r));
    if (slots_[i] == key(r)) return;
    if (slots_[i] == kEmpty) ++used_;
    slots_[i] = key(r);
    ++live_;
  }
  void erase(const Record* r) {
    if (slots_.empty()) return;
    size_t i = find_slot(key(r));
    if (slots_[i] != key(r)) return;
    slots_[i] = kGone;
    --live_;
  }
  bool contains(const Record* r) const {
    if (slots_.empty()) return false;
    return slots_[find_slot(key(r))] == key(r);
  }
  // Set once the thread's set is destroyed (a finalizer running at thread
  // exit after it then finds nothing).
  static bool& tls_gone() {
    static thread_local bool gone = false;
    return gone;
  }

 private:
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kGone = 1;
  static uintptr_t key(const Record* r) { return reinterpret_cast<uintptr_t>(r); }
  // The slot holding `k`, else the first free one on its probe path (a
  // removed slot where one comes first). Records made one after another lie
  // close together and mostly die in the same order: their slots do too,
  // so that making and finalizing them walks the table instead of missing
  // the cache at a random slot each time (16-byte steps of the heap map to
  // neighbouring slots; higher bits move whole windows of it).
  size_t find_slot(uintptr_t k) const {
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>((k >> 4) ^ (k >> 24) * 0x9E3779B97F4A7C15ULL) & mask;
    size_t reuse = SIZE_MAX;
    for (;; i = (i + 1) & mask) {
      uintptr_t v = slots_[i];
      if (v == k) return i;
      if (v == kEmpty) return reuse != SIZE_MAX ? reuse : i;
      if (v == kGone && reuse == SIZE_MAX) reuse = i;
    }
  }
  void grow() {
    size_t want = 64;
    while (want < (live_ + 1) * 4) want <<= 1;
    std::vector<uintptr_t> old = std::move(slots_);
    slots_.assign(want, kEmpty);
    used_ = live_;
    for (uintptr_t v : old) {
      if (v != kEmpty && v != kGone) slots_[find_slot(v)] = v;
    }
  }
  std::vector<uintptr_t> slots_;
  size_t used_ = 0;  // slots not empty (removed ones included)
  size_t live_ = 0;
};

LiveRecords& live_records() {
  static thread_local LiveRecords set;
  return set;
}

// Raised by FactoryScope around napi_new_instance and lowered by the first construction that
// matches the target.
thread_local bool tls_factory_flag = false;
// The constructor the module is calling: only a construction of that class
// (its own constructor, or a derived class's `super()`) is the module's.
thread_local napi_value tls_factory_target = nullptr;

// Saves and restores the previous pair instead of clearing it, because a constructor may run
// script that makes the module build another instance. The destructor also runs on a throw, so no
// stale target is left behind.
struct FactoryScope {
  explicit FactoryScope(napi_value target) {
    saved_flag_ = tls_factory_flag;
    saved_target_ = tls_factory_target;
    tls_factory_flag = true;
    tls_factory_target = target;
  }
  ~FactoryScope() {
    tls_factory_flag = saved_flag_;
    tls_factory_target = saved_target_;
  }
  bool saved_flag_;
  napi_value saved_target_;
};

// A function-local static is built on first use, so registration may run during static
// initialisation without depending on the order of source files.
std::array<ClassEntry, kClassCount>& class_list() {
  // The iterable classes carry the iterator flag whether or not any family
  // registers members for them (TreeIter and Deltas have none).
  static std::array<ClassEntry, kClassCount> list = [] {
    std::array<ClassEntry, kClassCount> l;
    for (size_t i = 0; i < kClassCount; ++i) l[i].iterable = kClassIterable[i];
    return l;
  }();
  return list;
}

void finalize_record(napi_env env, void* data, void* /*hint*/) {
  auto* rec = static_cast<Record*>(data);
  if (!LiveRecords::tls_gone()) live_records().erase(rec);
  napi_ref wrapper = rec->wrapper;
  std::shared_ptr<FinalizeCell> cell = std::move(rec->cell);
  rec->wrapper = nullptr;
  // What was derived from the object goes before its own handle (the
  // repository last): objects collected together finalize in any order.
  if (cell) {
    cell->owner_finalized = true;
    cell->close();
  }
  delete rec;
  if (wrapper) napi_delete_reference(env, wrapper);
}

// The derived record's edge to its owner and its handle's release action
// learn the object that now wraps it.
void link_wrapped(napi_env env, napi_value obj, Record& rec) {
  if (ParentRef* p = rec.parent_ref()) p->attach(env, obj);
  ReleaseNode* n = rec.release_node();
  if (n == nullptr) return;
  int64_t size = rec.external_size();
  int64_t total = 0;
  if (size > 0 && napi_adjust_external_memory(env, size, &total) == napi_ok) {
    n->env = env;
    n->external_bytes = size;
  }
}

// Wraps `rec` into `obj` and makes its wrapper entry. On failure the record
// is released and the failure thrown with `what`.
void wrap_into(napi_env env, napi_value obj, std::unique_ptr<Record>& rec, const std::string& what) {
  napi_ref ref = nullptr;
  Record* raw = rec.get();
  napi_status st = napi_wrap(env, obj, raw, finalize_record, nullptr, &ref);
  if (st != napi_ok) {
    rec.reset();
    fail(st, what);
  }
  rec.release();
  live_records().insert(raw);
  if (raw->wrapper) napi_delete_reference(env, raw->wrapper);
  raw->wrapper = ref;
  raw->env = env;
  link_wrapped(env, obj, *raw);
}

}  // namespace

const char* class_name(ClassId id) { return kClassNames[static_cast<size_t>(id)]; }

bool factory_flag() { return tls_factory_flag; }

// Compares new.target with the constructor being called, not just the flag. If script run by that
// construction creates an object of a different class first, the targets differ, the flag stays up
// and that object is built as an ordinary one.
bool is_factory_construction(napi_env env, napi_callback_info info) {
  if (!tls_factory_flag) return false;
  napi_value target = nullptr;
  if (napi_get_new_target(env, info, &target) != napi_ok || target == nullptr) return false;
  bool same = false;
  if (napi_strict_equals(env, target, tls_factory_target, &same) != napi_ok || !same) return false;
  // Consumed: constructions made while this one runs are the caller's own.
  tls_factory_flag = false;
  return true;
}

// ----- finalize cells

void FinalizeCell::push(ReleaseNode* n) noexcept {
  // The list hangs from its newest node. After pushing A, B and C, head is C, C.prev is B, B.prev
  // is A, and A.next is B.
  n->prev = head;
  n->next = nullptr;
  if (head) head->next = n;
  head = n;
}

// A node without a newer neighbour is the head, so head moves to the older one. The node must be
// on this chain; it is neither released nor freed here.
void FinalizeCell::unlink(ReleaseNode* n) noexcept {
  if (n->next) n->next->prev = n->prev;
  else head = n->prev;
  if (n->prev) n->prev->next = n->next;
  n->prev = n->next = nullptr;
}

ReleaseNode::~ReleaseNode() {
  int64_t total = 0;
  if (external_bytes > 0) napi_adjust_external_memory(env, -external_bytes, &total);
}

void FinalizeCell::close() noexcept {
  // Set before the loop so that a SharedHandle reset while handles are being released sees a
  // closed chain and does not unlink or delete a node that this loop frees.
  closed = true;
  while (head) {
    ReleaseNode* n = head;
    // The node is detached before its release runs, so head refers only to nodes still waiting. A
    // second close() finds head null and does nothing.
    head = n->prev;
    if (head) head->next = nullptr;
    // Recursion goes depth first: if B was derived from A and C from B, closing A's chain closes
    // B's, which releases C, and only then is B released. A failed lock means that cell is already
    // destroyed, and its destructor closed it.
    if (auto derived = n->inner.lock()) derived->close();
    n->release();
    delete n;
  }
}

// ----- parent references

FinalizeCell& finalize_cell(Record& rec) {
  if (!rec.cell) {
    rec.cell = std::make_shared<FinalizeCell>();
    // Its own chain goes before the handle its owner's chain releases.
    if (ReleaseNode* n = rec.release_node()) n->inner = rec.cell;
  }
  return *rec.cell;
}

ParentRef ParentRef::to(Record& owner) {
  if (owner.wrapper == nullptr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Class for Type 0x%llx not found",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&owner)));
    fail(napi_invalid_arg, buf);
  }
  finalize_cell(owner);
  uint32_t count = 0;
  NAPI_OK(napi_reference_ref(owner.env, owner.wrapper, &count), "Failed to ref napi reference");
  ParentRef p;
  p.cell_ = owner.cell;
  p.owner_ = &owner;
  p.ref_ = owner.wrapper;
  p.env_ = owner.env;
  p.counted_ = true;
  return p;
}

ParentRef ParentRef::copy() const {
  if (!cell_) return {};
  // The wrapper reference may already be deleted once the owner was finalized, so this test has to
  // come before ref_ is used.
  if (cell_->owner_finalized) fail(napi_invalid_arg, "Failed to ref napi reference");
  uint32_t count = 0;
  // The copy takes its own count even if this reference has moved to the owner map, since its
  // future holder has no entry there yet.
  NAPI_OK(napi_reference_ref(env_, ref_, &count), "Failed to ref napi reference");
  ParentRef p;
  p.cell_ = cell_;
  p.owner_ = owner_;
  p.ref_ = ref_;
  p.env_ = env_;
  p.counted_ = true;
  return p;
}

ParentRef& ParentRef::operator=(ParentRef&& o) noexcept {
  if (this != &o) {
    // Gives back the count held on the old owner before the fields are overwritten. The source is
    // then marked uncounted, so each count is returned once.
    reset();
    cell_ = std::move(o.cell_);
    owner_ = o.owner_;
    ref_ = o.ref_;
    env_ = o.env_;
    counted_ = o.counted_;
    o.owner_ = nullptr;
    o.ref_ = nullptr;
    o.counted_ = false;
  }
  return *this;
}

void ParentRef::reset() noexcept {
  // A reference that was attached has already given up its count, and the map entry goes with its
  // holder, so there is nothing to undo for it.
  if (cell_ && counted_ && !cell_->owner_finalized) {
    uint32_t count = 0;
    napi_reference_unref(env_, ref_, &count);
  }
  cell_.reset();
  owner_ = nullptr;
  ref_ = nullptr;
  counted_ = false;
}

napi_value ParentRef::edge_owner(napi_env env) const noexcept {
  if (!cell_ || !counted_ || cell_->owner_finalized || env != env_) return nullptr;
  napi_value owner = nullptr;
  if (napi_get_reference_value(env, ref_, &owner) != napi_ok) return nullptr;
  return owner;
}

void ParentRef::edge_entered(napi_env env) noexcept {
  uint32_t count = 0;
  if (counted_ && napi_reference_unref(env, ref_, &count) == napi_ok) counted_ = false;
}

void ParentRef::attach(napi_env env, napi_value holder) noexcept {
  if (!cell_ || !counted_ || cell_->owner_finalized || env != env_) return;
  ConstructorRegistry* reg = current_constructors();
  if (reg == nullptr || reg->owners.map == nullptr) return;
  napi_value map = nullptr, set = nullptr, owner = nullptr, ignored = nullptr;
  if (napi_get_reference_value(env, reg->owners.map, &map) != napi_ok || map == nullptr) return;
  if (napi_get_reference_value(env, reg->owners.set, &set) != napi_ok || set == nullptr) return;
  if (napi_get_reference_value(env, ref_, &owner) != napi_ok || owner == nullptr) return;
  napi_value args[2] = {holder, owner};
  // The map entry must exist before the count is dropped, otherwise nothing would hold the owner
  // in between. Any earlier return leaves the reference counted, and reset() gives the count back
  // later.
  if (napi_call_function(env, map, set, 2, args, &ignored) != napi_ok) return;
  uint32_t count = 0;
  if (napi_reference_unref(env, ref_, &count) == napi_ok) counted_ = false;
}

// ----- owner maps

// Makes an instance of a class and gives it its edge to its owner, in one
// call into JavaScript (a derived object is made far more often than
// anything else). The edge is a private field, added through a base class
// whose constructor returns the instance: a plain strong reference that the
// collector traces (a cycle back to the derived object is collected), that
// no reflection sees, and far cheaper to make and to collect than an entry
// of the owner map (which serves the objects wrapped otherwise).
constexpr const char* kMakeDerived = R"js((function () {
  'use strict';
  class Adopt {
    constructor(o) {
      return o;
    }
  }
  class Edge extends Adopt {
    #owner;
    constructor(o, owner) {
      super(o);
      this.#owner = owner;
    }
  }
  return function make(C, owner) {
    return new Edge(new C(), owner);
  };
}))js";

OwnerMap new_owner_map(napi_env env) {
  napi_value global = nullptr, ctor = nullptr, map = nullptr, set = nullptr;
  NAPI_OK(napi_get_global(env, &global), "Get global object failed");
  NAPI_OK(napi_get_named_property(env, global, "WeakMap", &ctor), "Failed to get WeakMap constructor");
  NAPI_OK(napi_new_instance(env, ctor, 0, nullptr, &map), "Failed to create WeakMap");
  NAPI_OK(napi_get_named_property(env, map, "set", &set), "Failed to get WeakMap.prototype.set");
  napi_value source = nullptr, outer = nullptr, make = nullptr;
  NAPI_OK(napi_create_string_utf8(env, kMakeDerived, NAPI_AUTO_LENGTH, &source), "Failed to create napi String");
  NAPI_OK(napi_run_script(env, source, &outer), "Failed to run the module's script");
  NAPI_OK(napi_call_function(env, global, outer, 0, nullptr, &make), "Failed to run the module's script");
  OwnerMap m;
  NAPI_OK(napi_create_reference(env, map, 1, &m.map), "Failed to create WeakMap reference");
  napi_status st = napi_create_reference(env, set, 1, &m.set);
  if (st == napi_ok) st = napi_create_reference(env, make, 1, &m.make);
  if (st != napi_ok) {
    free_owner_map(env, m);
    fail(st, "Failed to create WeakMap reference");
  }
  return m;
}

void free_owner_map(napi_env env, OwnerMap& m) {
  if (m.map) napi_delete_reference(env, m.map);
  if (m.set) napi_delete_reference(env, m.set);
  if (m.make) napi_delete_reference(env, m.make);
  m = OwnerMap{};
}

// ----- instances

napi_value new_instance(napi_env env, std::unique_ptr<Record> rec) {
  const char* name = class_name(rec->class_id);
  ConstructorRegistry* reg = current_constructors();
  napi_value ctor = class_constructor(env, rec->class_id);
  napi_value obj = nullptr;
  napi_status st;
  ParentRef* parent = rec->parent_ref();
  napi_value owner = parent ? parent->edge_owner(env) : nullptr;
  napi_value make = nullptr;
  if (owner != nullptr && reg->owners.make != nullptr &&
      (napi_get_reference_value(env, reg->owners.make, &make) != napi_ok || make == nullptr)) {
    make = nullptr;
  }
  {
    FactoryScope fs(ctor);
    if (make != nullptr) {
      // The instance and its edge to its owner at once.
      napi_value args[2] = {ctor, owner};
      napi_value recv = nullptr;
      napi_get_undefined(env, &recv);
      st = napi_call_function(env, recv, make, 2, args, &obj);
    } else {
      st = napi_new_instance(env, ctor, 0, nullptr, &obj);
    }
  }
  if (st != napi_ok) fail(st, std::string("Failed to construct class `") + name + "`");
  if (make != nullptr) parent->edge_entered(env);
  wrap_into(env, obj, rec, std::string("Failed to wrap native object of class `") + name + "`");
  return obj;
}

napi_value factory_instance(napi_env env, napi_value ctor, std::unique_ptr<Record> rec, const char* js_name) {
  napi_value obj = nullptr;
  napi_status st;
  {
    FactoryScope fs(ctor);
    st = napi_new_instance(env, ctor, 0, nullptr, &obj);
  }
  if (st == napi_pending_exception) {
    rec.reset();
    throw PendingJsException{};
  }
  if (st != napi_ok) {
    rec.reset();
    fail(st, std::string("Failed to create instance of class `") + js_name + "`");
  }
  // An object that is wrapped already (a constructor that hands back an
  // existing instance) is refused by napi_wrap, as initializing the class.
  wrap_into(env, obj, rec, std::string("Failed to initialize class `") + js_name + "`");
  return obj;
}

void wrap_this(napi_env env, napi_value self, std::unique_ptr<Record> rec) {
  wrap_into(env, self, rec, "Failed to initialize class `constructor`");
}

Record* unwrap_record(napi_env env, napi_value value, ClassId id, napi_status* status) {
  napi_valuetype t = napi_undefined;
  if (napi_typeof(env, value, &t) != napi_ok || (t != napi_object && t != napi_function)) {
    *status = napi_invalid_arg;
    return nullptr;
  }
  void* data = nullptr;
  napi_status st = napi_unwrap(env, value, &data);
  if (st != napi_ok || data == nullptr) {
    // An object that wraps nothing.
    *status = napi_invalid_arg;
    return nullptr;
  }
  auto* rec = static_cast<Record*>(data);
  if (LiveRecords::tls_gone() || !live_records().contains(rec)) {
    *status = napi_invalid_arg;
    return nullptr;
  }
  if (rec->class_id != id) {
    *status = napi_invalid_arg;
    return nullptr;
  }
  *status = napi_ok;
  return rec;
}

// ----- borrows

void BorrowScope::borrow(Record* rec, bool exclusive) {
  if (rec == nullptr) fail(napi_invalid_arg, "Cannot borrow a null native value");
  // Many shared borrows or one exclusive borrow may be active. Passing one object twice as shared
  // brings shared_borrows to 2; passing it as shared and then exclusive throws before any state
  // changes, and the scope's destructor undoes the first borrow.
  if (rec->exclusive || (exclusive && rec->shared_borrows > 0)) {
    fail(napi_invalid_arg, "The same native value cannot be borrowed mutably while another borrow is active");
  }
  if (exclusive) rec->exclusive = true;
  else ++rec->shared_borrows;
  Entry e{rec, exclusive};
  // The first four borrows need no allocation; the fifth, with n_ at 4, goes to more_[0].
  if (n_ < 4) inline_[n_] = e;
  else more_.push_back(e);
  ++n_;
}

BorrowScope::~BorrowScope() {
  // Undoes borrows newest first. With n_ at 5 the index runs from 4 to 0, and index 4 reads
  // more_[0].
  for (size_t i = n_; i-- > 0;) {
    Entry e = i < 4 ? inline_[i] : more_[i - 4];
    if (e.exclusive) e.rec->exclusive = false;
    else --e.rec->shared_borrows;
  }
}

// ----- registration

void register_class(ClassId id, std::vector<MethodDef> methods, bool iterable) {
  ClassEntry& e = class_list()[static_cast<size_t>(id)];
  // A later call can make a class iterable but cannot turn that off, and methods are appended in
  // call order without a check for duplicate names.
  e.iterable = e.iterable || iterable;
  for (auto& m : methods) e.methods.push_back(std::move(m));
}

const ClassEntry& class_entry(ClassId id) { return class_list()[static_cast<size_t>(id)]; }

namespace {
std::vector<ClassSetup>& setup_list() {
  static std::vector<ClassSetup> list;
  return list;
}
}  // namespace

void register_class_setup(ClassSetup setup) { setup_list().push_back(setup); }
const std::vector<ClassSetup>& class_setups() { return setup_list(); }

napi_value class_constructor(napi_env env, ClassId id) {
  const char* name = class_name(id);
  ConstructorRegistry* reg = current_constructors();
  napi_ref cref = reg ? reg->refs[static_cast<size_t>(id)] : nullptr;
  if (cref == nullptr) fail(napi_invalid_arg, std::string("No constructor registered for class `") + name + "`");
  napi_value ctor = nullptr;
  NAPI_OK(napi_get_reference_value(env, cref, &ctor),
          std::string("Failed to get constructor reference of class `") + name + "`");
  if (ctor == nullptr)
    fail(napi_generic_failure, std::string("Failed to get constructor reference of class `") + name + "`");
  return ctor;
}

napi_value create_object_with_properties(napi_env env, const napi_property_descriptor* props, size_t count) {
  napi_value obj = nullptr;
  NAPI_OK(napi_create_object(env, &obj), "Failed to create object");
  NAPI_OK(napi_define_properties(env, obj, count, props), "Failed to define properties");
  return obj;
}

}  // namespace gn
