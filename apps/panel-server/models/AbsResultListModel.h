#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// Lists write their items inside the template, so their users need the whole JSON library.
#include <nlohmann/json.hpp>

#include "apps/panel-server/models/AbsResultModel.h"

namespace qim::panel {

namespace detail {
// The items' JSON, in the given order, as one array.
nlohmann::json ListToJson(const std::vector<const AbsResultModel*>& items);
}  // namespace detail

// A list body: the shared items, always ordered by id (byte-wise, null items first). Items with equal
// ids come in no defined order.
template <typename T>
class AbsResultListModel : public AbsResultModel {
public:
    using Item = std::shared_ptr<const T>;

    AbsResultListModel() = default;
    explicit AbsResultListModel(std::vector<Item> items) : items_(std::move(items)) {
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
            if (!a || !b) {
                return !a && b;
            }
            return a->getId() < b->getId();
        });
    }

    const std::vector<Item>& items() const { return items_; }

    nlohmann::json ToJson() const override {
        std::vector<const AbsResultModel*> models;
        models.reserve(items_.size());
        for (const auto& item : items_) {
            models.push_back(item.get());
        }
        return detail::ListToJson(models);
    }

protected:
    // For lists whose order is not the id's (the network messages, newest first): kept as given.
    struct KeepOrder {};
    AbsResultListModel(std::vector<Item> items, KeepOrder) : items_(std::move(items)) {}

private:
    std::vector<Item> items_;
};

}  // namespace qim::panel
