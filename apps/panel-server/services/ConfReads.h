#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "foundation/conf/ConfManager.h"

namespace qim::panel {

namespace detail {
template <typename... T, std::size_t... I>
std::optional<std::tuple<T...>> ReadAll(const foundation::ConfManager& conf, std::index_sequence<I...>,
                                        const foundation::RConfItem<T>&... items) {
    std::tuple<std::optional<T>...> values;
    const bool all =
        ((std::get<I>(values) = conf.getOptionalValue(items), std::get<I>(values).has_value()) && ...);
    if (!all) {
        return std::nullopt;
    }
    return std::tuple<T...>(*std::get<I>(values)...);
}
}  // namespace detail

// The items' values in their order, or nothing at the first missing one (whose WARN line the store
// writes); the items after it are not read.
template <typename... T>
std::optional<std::tuple<T...>> ReadAllOrNothing(const foundation::ConfManager& conf,
                                                 const foundation::RConfItem<T>&... items) {
    return detail::ReadAll(conf, std::index_sequence_for<T...>{}, items...);
}

}  // namespace qim::panel
