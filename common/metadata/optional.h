// xstd::optional: a value with a presence flag, as the metadata records hold their optional members.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace xstd {

// Thrown by optional::value() when no value is held.
class bad_optional_access : public std::logic_error {
 public:
  bad_optional_access()
      : std::logic_error("Attempted to access the value of an uninitialized optional object.") {}
};

// Holds a T or nothing; absent after construction. Copies copy the value,
// moves move it (the source keeps its flag and a moved-from value). Only
// value() checks presence; operator* and operator-> expect a present value.
template <typename T>
class optional {
 public:
  using value_type = T;

  optional() noexcept {}
  optional(const T& v) { Construct(v); }
  optional(T&& v) { Construct(std::move(v)); }
  optional(const optional& other) {
    if (other.present_) Construct(other.value_);
  }
  optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (other.present_) Construct(std::move(other.value_));
  }
  ~optional() { reset(); }

  optional& operator=(const optional& other) {
    if (this == &other) return *this;
    if (other.present_) {
      Assign(other.value_);
    } else {
      reset();
    }
    return *this;
  }
  optional& operator=(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                 std::is_nothrow_move_assignable_v<T>) {
    if (this == &other) return *this;
    if (other.present_) {
      Assign(std::move(other.value_));
    } else {
      reset();
    }
    return *this;
  }
  optional& operator=(const T& v) {
    Assign(v);
    return *this;
  }
  optional& operator=(T&& v) {
    Assign(std::move(v));
    return *this;
  }

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }

  // The value; throws bad_optional_access when absent.
  T& value() & {
    if (!present_) throw bad_optional_access();
    return value_;
  }
  const T& value() const& {
    if (!present_) throw bad_optional_access();
    return value_;
  }

  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

  // Destroys any held value, then holds a new one made from args.
  template <typename... Args>
  T& emplace(Args&&... args) {
    reset();
    Construct(std::forward<Args>(args)...);
    return value_;
  }

  // Destroys the held value, if any; absent afterwards.
  void reset() noexcept {
    if (present_) {
      value_.~T();
      present_ = false;
    }
  }

  // Equal when both are absent, or both present with equal values.
  friend bool operator==(const optional& a, const optional& b) {
    if (a.present_ != b.present_) return false;
    return !a.present_ || a.value_ == b.value_;
  }

 private:
  template <typename... Args>
  void Construct(Args&&... args) {
    ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
    present_ = true;
  }
  template <typename U>
  void Assign(U&& v) {
    if (present_) {
      value_ = std::forward<U>(v);
    } else {
      Construct(std::forward<U>(v));
    }
  }

  union {
    T value_;
  };
  bool present_ = false;
};

}  // namespace xstd
