/*
 * Checks when a cached register list of a device may be reused for the next uplink and when it
 * must be read again. A view is filled by a find that misses followed by keep, told of new values
 * by written, and released to later requests by confirmWritten with the token that written
 * returned. Each case varies one of these steps or the stamp of the next find, then checks whether
 * the list is still held.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/db/UplinkRegsView.h"
#include "bridge/model/RegisterValueUnit.h"

namespace qim::bridge::db {
namespace {

const std::string kDevEui = "00000000000000a1";
// Only its address is used, as the identity of the connection; every stamp here carries the same
// one.
const int kConnection = 0;

StoreStamp stamp(std::int64_t dataVersion, std::int64_t totalChanges) {
    return StoreStamp{&kConnection, dataVersion, totalChanges};
}

// One number and one boolean register, so that both value conversions are covered; ids 7 and 8 are
// the ones the writes below refer to.
UplinkRegsView::RegList registers() {
    return {model::RegisterModel(7, kDevEui, "temperature", false, false, model::RegisterValue(1.0), "t",
                                 model::RegisterValueUnit(), std::nullopt),
            model::RegisterModel(8, kDevEui, "open", false, false, model::RegisterValue(false), "o",
                                 model::RegisterValueUnit(), std::nullopt)};
}

constexpr std::uint64_t kRequest = 1;

// One uplink's request against a view that holds the sensor: read at stamp (3, 10), two rows written.
std::uint64_t oneUplink(UplinkRegsView& view) {
    UplinkRegsView::RegList regs;
    // This first find misses, but it must come before keep: keep takes no stamp or request, so the
    // view can know them only from here.
    view.find(stamp(3, 10), kRequest, kDevEui, regs);
    view.keep(kDevEui, registers());
    // Two rows written on top of 10 changes give 12, the total that the next read must show for
    // the list to be held. The boolean is written as the integer 1.
    return view.written(kRequest, kDevEui, {{7, 2.5}, {8, std::int32_t{1}}}, 12);
}

// The held cases need an unchanged data version of 3 and a total of exactly 12. A later request
// also needs the confirmation, while the same request sees its own uncommitted writes without it.
TEST(UplinkRegsView, HoldsOnlyWhileNothingButTheConfirmedIntakeWrote) {
    struct Case {
        const char* name;
        std::function<void(UplinkRegsView&, std::uint64_t)> after;  // after the uplink's writes
        StoreStamp next;                                            // at the next uplink's read
        bool held;
        std::uint64_t nextRequest = kRequest + 1;  // the request of the next uplink's read
    };
    const std::vector<Case> cases = {
        {"committed and confirmed", [](UplinkRegsView& v, std::uint64_t t) { v.confirmWritten(t); },
         stamp(3, 12), true},
        {"rolled back: never confirmed", [](UplinkRegsView&, std::uint64_t) {}, stamp(3, 12), false},
        {"another program committed", [](UplinkRegsView& v, std::uint64_t t) { v.confirmWritten(t); },
         stamp(4, 12), false},
        {"another request of the connection wrote",
         [](UplinkRegsView& v, std::uint64_t t) { v.confirmWritten(t); }, stamp(3, 13), false},
        {"a later request's writes are not confirmed by an earlier token",
         [](UplinkRegsView& v, std::uint64_t t) {
             // A second write replaces the state that the first token stood for, so confirming
             // with that token must not release the list.
             v.written(kRequest + 1, kDevEui, {}, 12);
             v.confirmWritten(t);
         },
         stamp(3, 12), false, kRequest + 2},
        {"a later uplink of the same request, not yet committed", [](UplinkRegsView&, std::uint64_t) {},
         stamp(3, 12), true, kRequest},
        {"the same request after another program committed", [](UplinkRegsView&, std::uint64_t) {},
         stamp(4, 12), false, kRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UplinkRegsView view;
        c.after(view, oneUplink(view));
        UplinkRegsView::RegList regs;
        ASSERT_EQ(view.find(c.next, c.nextRequest, kDevEui, regs), c.held);
        if (c.held) {
            ASSERT_EQ(regs.size(), 2U);
            EXPECT_EQ(regs[0].getValue(), model::RegisterValue(2.5));
            // The stored integer 1 comes back as a boolean, in the register's own type.
            EXPECT_EQ(regs[1].getValue(), model::RegisterValue(true));
        }
    }
}

TEST(UplinkRegsView, AValueStoredInAnotherFormThanItsTypeDropsTheSensor) {
    UplinkRegsView view;
    UplinkRegsView::RegList regs;
    view.find(stamp(1, 1), kRequest, kDevEui, regs);
    view.keep(kDevEui, registers());
    // A NUMBER register given a text: the view does not guess how the file gives it back.
    view.confirmWritten(view.written(kRequest, kDevEui, {{7, std::string("warm")}}, 2));
    // The stamp matches the confirmed write (1 change plus 1 is 2), so the miss can only come from
    // the text value.
    EXPECT_FALSE(view.find(stamp(1, 2), kRequest + 1, kDevEui, regs));
}

}  // namespace
}  // namespace qim::bridge::db
