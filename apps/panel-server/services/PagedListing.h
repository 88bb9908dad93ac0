#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qim::panel {

// The size of the pages in which ChirpStack's lists are read.
inline constexpr std::uint32_t kChirpStackPageSize = 100;

// One page of a ChirpStack listing: the items kept, and how many ChirpStack listed. The two differ when
// items that cannot be read are left out; the next page starts after what ChirpStack listed.
template <typename T>
struct ListedPage {
    std::vector<std::shared_ptr<const T>> items;
    std::size_t listed = 0;
};

// Every page of a listing, pageFn(offset, limit, strict) -> optional ListedPage<T>, read from offset 0
// while ChirpStack lists full pages; the items keep(item) accepts, in order. Nothing when a page fails.
template <typename T, typename PageFn, typename Keep>
std::optional<std::vector<std::shared_ptr<const T>>> fetchAllPages(PageFn&& pageFn, std::uint32_t pageSize,
                                                                   bool strict, Keep&& keep) {
    std::vector<std::shared_ptr<const T>> all;
    std::uint32_t offset = 0;
    while (true) {
        std::optional<ListedPage<T>> page = pageFn(offset, pageSize, strict);
        if (!page) {
            return std::nullopt;
        }
        for (auto& item : page->items) {
            if (keep(*item)) {
                all.push_back(std::move(item));
            }
        }
        if (page->listed < pageSize) {
            return all;
        }
        offset += static_cast<std::uint32_t>(page->listed);
    }
}

}  // namespace qim::panel
