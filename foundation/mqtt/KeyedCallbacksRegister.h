#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qim::foundation {

// Callbacks grouped by a key (for MQTT: the topic filter), each known by a handle, the address of its
// own heap copy. A key whose last callback was removed stays known with no callbacks. Every operation
// takes the register's one mutex; callbacks are never called under it, so a callback may add or
// remove callbacks of the same register.
template <typename Key, typename... Args>
class KeyedCallbacksRegister {
public:
    using Callback = std::function<void(Args...)>;

    KeyedCallbacksRegister() = default;
    virtual ~KeyedCallbacksRegister() = default;
    KeyedCallbacksRegister(const KeyedCallbacksRegister&) = delete;
    KeyedCallbacksRegister& operator=(const KeyedCallbacksRegister&) = delete;

    // Stores a copy of the callback under the key and returns its handle; *wasEmpty (when given) is
    // true exactly when the key had no callbacks before.
    void* add(const Key& key, const Callback& callback, bool* wasEmpty = nullptr) {
        auto copy = std::make_unique<Callback>(callback);
        void* handle = copy.get();
        std::lock_guard lock(mutex_);
        auto& inner = entries_[key];
        if (wasEmpty != nullptr) {
            *wasEmpty = inner.empty();
        }
        inner.emplace(handle, std::move(copy));
        return handle;
    }

    // Destroys the callback with this handle and returns its key, or no value when no key holds it;
    // *becameEmpty (when given) is true exactly when it was the key's last callback.
    std::optional<Key> remove(void* handle, bool* becameEmpty = nullptr) {
        std::unique_ptr<Callback> removed;  // destroyed after the lock is released
        std::lock_guard lock(mutex_);
        for (auto& [key, inner] : entries_) {
            auto found = inner.find(handle);
            if (found == inner.end()) {
                continue;
            }
            removed = std::move(found->second);
            inner.erase(found);
            if (becameEmpty != nullptr) {
                *becameEmpty = inner.empty();
            }
            return key;
        }
        return std::nullopt;
    }

    // The keys that hold at least one callback, in ascending order.
    std::vector<Key> keysWithCallbacks() const {
        std::lock_guard lock(mutex_);
        std::vector<Key> keys;
        for (const auto& [key, inner] : entries_) {
            if (!inner.empty()) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    // Copies of the callbacks of every key that has callbacks and for which matches(key) holds: keys in
    // ascending order, each key's callbacks in ascending order of their handles.
    std::vector<Callback> selectMatching(const std::function<bool(const Key&)>& matches) const {
        std::lock_guard lock(mutex_);
        std::vector<Callback> selected;
        for (const auto& [key, inner] : entries_) {
            if (inner.empty() || !matches(key)) {
                continue;
            }
            for (const auto& entry : inner) {
                selected.push_back(*entry.second);
            }
        }
        return selected;
    }

    // Destroys every stored callback; the keys are forgotten too.
    void clear() {
        std::map<Key, Inner> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(entries_);
        }
    }

private:
    using Inner = std::map<void*, std::unique_ptr<Callback>>;

    mutable std::mutex mutex_;
    std::map<Key, Inner> entries_;
};

// The same register for listeners that share one text key space, over the argument types alone.
template <typename... Args>
class CallbacksRegister : public KeyedCallbacksRegister<std::string, Args...> {};

}  // namespace qim::foundation
