#pragma once
// A map from text keys that remembers the order in which keys were first inserted, for results
// whose order means something (conversations in the order they were met, months likewise).

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lexora {

template <typename Value>
class OrderedMap {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    // The value under `key`, inserted (value-initialised) at the end when new.
    Value& operator[](const std::string& key) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) entries_.emplace_back(key, Value{});
        return entries_[it->second].second;
    }

    // Inserts only when the key is new; returns whether it did.
    bool insert(const std::string& key, Value value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) entries_.emplace_back(key, std::move(value));
        return inserted;
    }

    const Value* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    Value* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const std::string& key) const { return index_.count(key) != 0; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    // Keys stay fixed once inserted; values may be changed in place, in order.
    template <typename Function>
    void for_each_value(Function function) {
        for (auto& entry : entries_) function(entry.second);
    }

    bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace lexora
