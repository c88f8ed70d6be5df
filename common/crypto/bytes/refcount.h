// Intrusive reference counting: holders with an atomic count and the two-pointer handle CountedPtr.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

// Abstract holder of one counted object. Holders live on the C heap; nothing
// here throws.
class RefCountBase {
 public:
  RefCountBase() noexcept = default;
  RefCountBase(const RefCountBase&) = delete;
  RefCountBase& operator=(const RefCountBase&) = delete;

  // Destroys the held object; the holder's memory stays.
  virtual void Dispose() noexcept = 0;
  // Returns the holder's own memory to the C heap.
  virtual void Free() noexcept = 0;
  virtual ~RefCountBase() = default;

  // Holders come from malloc, so a delete of a holder must go back to free.
  static void operator delete(void* p) noexcept { std::free(p); }

  // Adds one reference.
  void AddRef() noexcept;

  // Drops one reference. Returns 1 while other references remain; when this
  // was the last one, disposes of the object, frees the holder and returns 0.
  int Release() noexcept;

  // The current number of references (a snapshot; for checks and tests).
  int32_t Count() const noexcept { return count_.load(); }
  int32_t Constructed() const noexcept { return constructed_; }

 protected:
  std::atomic<int32_t> count_{1};
  // 1 once the held object has been constructed completely; Dispose leaves an
  // object alone whose construction did not finish.
  int32_t constructed_ = 0;
};

// Holder that carries its T in the same allocation, right after the header.
template <class T>
class RefCountObj final : public RefCountBase {
 public:
  RefCountObj() noexcept = default;

  T* Object() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

  void Dispose() noexcept override {
    if (constructed_ != 0) Object()->~T();
  }

  void Free() noexcept override {
    void* block = this;
    this->~RefCountObj();
    std::free(block);
  }

  // Allocates a holder with count 1 and constructed 0; the T is not built yet.
  // Returns null when the C heap has no room.
  static RefCountObj* Allocate() noexcept {
    void* block = std::malloc(sizeof(RefCountObj));
    if (block == nullptr) return nullptr;
    return new (block) RefCountObj();
  }

  void MarkConstructed() noexcept { constructed_ = 1; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Holder that adopts a T allocated separately with new; Dispose deletes it.
template <class T>
class RefCount_del final : public RefCountBase {
 public:
  explicit RefCount_del(T* object) noexcept : object_(object) {}

  void Dispose() noexcept override {
    if (object_ != nullptr) delete object_;
  }

  void Free() noexcept override {
    void* block = this;
    this->~RefCount_del();
    std::free(block);
  }

  static RefCount_del* Allocate(T* object) noexcept {
    void* block = std::malloc(sizeof(RefCount_del));
    if (block == nullptr) return nullptr;
    return new (block) RefCount_del(object);
  }

 private:
  T* object_;
};

// Handle to a counted object: {object, holder}. Owns one reference of its
// holder. Both pointers null means empty.
template <class T>
class CountedPtr {
 public:
  CountedPtr() noexcept = default;

  // Takes over one reference that the caller already holds on `holder`.
  CountedPtr(T* object, RefCountBase* holder) noexcept : object_(object), holder_(holder) {}

  CountedPtr(const CountedPtr& other) noexcept : object_(other.object_), holder_(other.holder_) {
    if (holder_ != nullptr) holder_->AddRef();
  }

  CountedPtr(CountedPtr&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        holder_(std::exchange(other.holder_, nullptr)) {}

  // A handle to a derived object converts to a handle to its base.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CountedPtr(const CountedPtr<U>& other) noexcept  // NOLINT(google-explicit-constructor)
      : object_(other.Get()), holder_(other.Holder()) {
    if (holder_ != nullptr) holder_->AddRef();
  }

  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CountedPtr(CountedPtr<U>&& other) noexcept  // NOLINT(google-explicit-constructor)
      : object_(other.Get()), holder_(other.Holder()) {
    other.Detach();
  }

  CountedPtr& operator=(const CountedPtr& other) noexcept {
    if (this == &other) return *this;
    if (other.holder_ != nullptr) other.holder_->AddRef();
    RefCountBase* old = holder_;
    object_ = other.object_;
    holder_ = other.holder_;
    if (old != nullptr) old->Release();
    return *this;
  }

  CountedPtr& operator=(CountedPtr&& other) noexcept {
    if (this == &other) return *this;
    RefCountBase* old = holder_;
    object_ = std::exchange(other.object_, nullptr);
    holder_ = std::exchange(other.holder_, nullptr);
    if (old != nullptr) old->Release();
    return *this;
  }

  ~CountedPtr() {
    if (holder_ != nullptr) holder_->Release();
  }

  // Drops the reference and leaves the handle empty.
  void Reset() noexcept {
    RefCountBase* old = std::exchange(holder_, nullptr);
    object_ = nullptr;
    if (old != nullptr) old->Release();
  }

  // Gives up the reference without releasing it (the caller takes it over).
  void Detach() noexcept {
    object_ = nullptr;
    holder_ = nullptr;
  }

  T* Get() const noexcept { return object_; }
  RefCountBase* Holder() const noexcept { return holder_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  bool IsEmpty() const noexcept { return object_ == nullptr; }

 private:
  T* object_ = nullptr;
  RefCountBase* holder_ = nullptr;
};

// Builds a T in a new RefCountObj. Returns an empty handle when there is no
// memory or when T's constructor throws (the half-built object is not
// destroyed, only the block is freed).
template <class T, class... Args>
CountedPtr<T> MakeCounted(Args&&... args) noexcept {
  RefCountObj<T>* holder = RefCountObj<T>::Allocate();
  if (holder == nullptr) return {};
  T* object = holder->Object();
  try {
    ::new (static_cast<void*>(object)) T(std::forward<Args>(args)...);
  } catch (...) {
    holder->Release();
    return {};
  }
  holder->MarkConstructed();
  return CountedPtr<T>(object, holder);
}

// Adopts `object` (allocated with new; may be null) into a RefCount_del. The
// handle owns it from now on; when no holder can be made the object is deleted
// and the handle is empty.
template <class T>
CountedPtr<T> AdoptCounted(T* object) noexcept {
  RefCount_del<T>* holder = RefCount_del<T>::Allocate(object);
  if (holder == nullptr) {
    delete object;
    return {};
  }
  return CountedPtr<T>(object, holder);
}
