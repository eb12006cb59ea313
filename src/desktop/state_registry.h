// Managed state: one shared instance per type, registered at start and looked
// up by type for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <vector>

namespace omvi::desktop {

class StateRegistry {
 public:
  // Registers `value` for its type; false (and nothing changes) when that
  // type is already registered. Any thread.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    if (inserted) order_.push_back(std::type_index(typeid(T)));
    return inserted;
  }

  // The registered instance, or null. Any thread.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered instance; throws std::logic_error when the type was never
  // registered (a programming fault, not a run-time condition).
  template <typename T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *p;
  }

  // Registration order, for checks.
  std::vector<std::type_index> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

  // Drops every state (explicit shut-down, before static destruction).
  void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

}  // namespace omvi::desktop
