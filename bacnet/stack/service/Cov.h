#pragma once

// Change-of-value subscriptions, kept per routed device: SubscribeCOV, the notification machine that
// sends each device's notifications from that device, and the lifetimes.

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/service/ReadProperty.h"

namespace bacnet {

// Subscriber addresses, shared by all devices.
inline constexpr unsigned MAX_COV_ADDRESSES = 16;
// Subscriptions of one device.
inline constexpr unsigned MAX_COV_SUBSCRIPTIONS = 128;
// Notifications go out back to back up to this many; a longer burst (a refresh that changes every
// sensor at once) keeps the pace below, so that a subscriber whose socket has the default buffer
// receives them all, and each part holds the stack only briefly. A round of a few changes is sent at
// once.
inline constexpr unsigned COV_NOTIFICATION_BURST = 32;
inline constexpr unsigned COV_NOTIFICATIONS_PER_SECOND = 5000;
// How long the driver of the rounds waits before the next part of a burst.
inline constexpr unsigned COV_BURST_WAIT_MS = 2;
// A datalink slower than the pace (MS/TP waits for the token) holds the notifications that wait for
// its line: at most this many of its queue's frames, and at most half of them, so that answers to
// clients always find room and a change notified later waits behind a few frames only.
inline constexpr unsigned COV_DATALINK_FRAMES = 32;
// A round that no turn limits.
inline constexpr unsigned COV_NO_TURN_LIMIT = ~0U;

struct CovSubscription {
    uint8_t key = 0;  // 0..127, unique within its device
    bool issueConfirmedNotifications = false;
    bool sendRequested = false;
    uint8_t dest_index = 0;  // entry of the shared destination table
    uint8_t invokeID = 0;    // of the pending confirmed notification; 0: none
    uint32_t subscriberProcessIdentifier = 0;
    uint32_t lifetime = 0;  // seconds left; 0: no expiry
    ObjectId monitoredObject;
};

struct CovDestination {
    bool valid = false;
    BacnetAddress dest;
};

enum class CovTaskState : uint8_t { Idle, Mark, Clear, Free, Send };

struct CovDeviceState {
    std::vector<CovSubscription> subscriptions;  // sorted by key
    CovTaskState state = CovTaskState::Idle;
    size_t position = 0;
};

struct CovState {
    std::array<CovDestination, MAX_COV_ADDRESSES> destinations{};
    // Created for every device at the first SubscribeCOV.
    std::array<std::unique_ptr<CovDeviceState>, MAX_NUM_DEVICES> devices{};
    // Devices with subscriptions whose objects or subscriptions changed since their machine's last
    // complete round.
    std::bitset<MAX_NUM_DEVICES> roundDue{};
    // Devices whose last complete round left a notification unsent.
    std::bitset<MAX_NUM_DEVICES> unsent{};
    // The device of roundDue whose round handler_cov_rounds takes first: the one a burst's pace
    // stopped at.
    uint16_t nextRound = 0;
    // Devices whose round became due (not in roundDue), in the order they came: during a burst they go
    // before its rest, however many came together, taking turns of one notification each so that every
    // change is notified soon. The first freshOld of them came before the rounds last ran. Those that
    // came since while no burst was under way are one turn, one after the other, and when the pace stops
    // them the first stays and the others, a burst, join roundDue. freshTurn: the one whose turn is next.
    std::vector<uint16_t> fresh;
    std::bitset<MAX_NUM_DEVICES> freshDue{};
    size_t freshOld = 0;
    size_t freshTurn = 0;
    // Whether the pace stopped the rounds when they last ran: a burst is under way.
    bool paced = false;
    // Whether send steps hold whatever the pace allows: handler_cov_task's during a burst, so that the
    // pace goes in the rounds' order.
    bool sendsHeld = false;
    // Whether the changes made now are a part of a refresh (handler_cov_refresh_part_set): during a
    // burst their devices join it in roundDue.
    bool refreshPart = false;
    // The notifications the round being run may still send (see handler_cov_rounds).
    unsigned turnLeft = COV_NO_TURN_LIMIT;
    // Whether the datalink's full queue has held notifications back since no round was due last.
    bool lineHeldLogged = false;
    // The device of each confirmed notification's invoke id, to make its round due when it is answered.
    std::array<uint16_t, 256> invokeDevice{};
    // The pace of notifications: what may go out now, refilled with the time.
    double allowance = COV_NOTIFICATION_BURST;
    std::chrono::steady_clock::time_point refilled{};
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
};

struct BACNET_SUBSCRIBE_COV_DATA {
    uint32_t subscriberProcessIdentifier = 0;
    ObjectId monitoredObjectIdentifier;
    bool cancellationRequest = false;
    bool issueConfirmedNotifications = false;
    uint32_t lifetime = 0;
};
Decoded<BACNET_SUBSCRIBE_COV_DATA> decodeSubscribeCovRequest(std::span<const uint8_t> request);
void encodeSubscribeCovRequest(Writer& w, uint8_t invoke_id, const BACNET_SUBSCRIBE_COV_DATA& data);

void handler_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data);
// Sends the I-Ams that wait for the pace (handler_who_is_answers_send), then one step of every managed
// device's notification machine. A send step waits while the pace of notifications allows none (see
// COV_NOTIFICATION_BURST), and during a burst that handler_cov_rounds drives (the pace stopped its last
// run) it always waits: what the pace allows goes in the rounds' order, a device with a fresh change
// before the rest of the burst, never to whichever device this walk comes to first.
void handler_cov_task();
// First sends the I-Ams that wait for the pace (handler_who_is_answers_send). Then drives the machine of
// every device whose round is due through a complete round at once: a round under way is finished first,
// then one whole round follows, the steps in the order and with the lines of handler_cov_task. With
// retry_unsent, also the devices whose last round left a notification unsent. When the pace allows no
// more notifications, the round stops where it is and stays due with the devices not reached: the caller
// comes back after COV_BURST_WAIT_MS. The devices whose round became due since go first, in the order
// they came, in turns of one notification each, so that every change made during a burst is notified
// before the burst's rest, however many come, alone or together. Devices that came together while no
// burst was under way are one turn, and when the pace stops them all but the first join the burst; so do
// the devices that a part of a refresh changes during a burst (see handler_cov_refresh_part_set). The
// burst's devices take their turns from the device the pace stopped at.
void handler_cov_rounds(bool retry_unsent);
// Whether the changes made from now on belong to a part of a refresh: a refresh of every sensor comes
// in parts, and during a burst the devices a part changes join the burst instead of going before its
// rest. Only the update says so (a client's write or a group of changed sensors is never a part), not
// how many devices it changes. Set and cleared around the changes of one part, under the stack's lock.
void handler_cov_refresh_part_set(bool refresh);
// Whether some device's round is due, or an I-Am waits for the pace.
bool handler_cov_round_due();
// The transaction of a confirmed notification was answered or failed: the round of its device is due,
// to free the invoke id and send what waited for it.
void handler_cov_transaction_ended(uint8_t invoke_id);
// The clock of the notifications' pace (tests).
void handler_cov_pace_clock_set(std::function<std::chrono::steady_clock::time_point()> clock);
// Whether the pace of notifications lets one more datagram of a burst go out now (and counts it): the
// I-Ams of a Who-Is that many devices answer keep the same pace (see handler_who_is).
bool handler_cov_pace_take();
// Notes that an object of the current device reported a change of value: its round is due when the
// device has subscriptions, and a round still marking or clearing starts its mark step again.
void handler_cov_object_changed();
// Counts the subscriptions' lifetimes down; those that reach 0 are deleted.
void handler_cov_timer_seconds(uint32_t elapsed_seconds);
// Creates (or empties) the subscription list of every device and frees every destination.
void handler_cov_init();
// Drops every subscription of one routed device and frees the destinations nobody uses any more: the
// slot is freed or taken by another device.
void handler_cov_routed_device_clear(uint16_t device_index);
// Drops the subscriptions of one device that monitor the object and frees the destinations nobody
// uses any more: the object is deleted, and one created later with its number has other subscribers.
void handler_cov_object_clear(uint16_t device_index, ObjectId object);
// The current device's subscriptions, as Active_COV_Subscriptions; returns the length, or -1 when they
// do not fit.
int handler_cov_encode_subscriptions(uint8_t* apdu, int max_apdu);
void encodeActiveCovSubscriptions(Writer& w);
// The current device's subscriptions, for diagnostics and tests.
std::vector<CovSubscription> handler_cov_subscriptions();

}  // namespace bacnet
