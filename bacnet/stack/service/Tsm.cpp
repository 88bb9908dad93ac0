/*
 * Keeps the table of confirmed requests this node has sent and follows each to an answer or to
 * failure. A sender reserves an invoke id, hands over the PDU under it and frees the id when done.
 * In between, timer ticks send the PDU again and a matching answer stops that. Both outcomes are
 * passed to handler_cov_transaction_ended, yet the slot stays taken until it is freed. The table
 * and the last id used live in the shared StackContext.
 */
#include "bacnet/stack/service/Tsm.h"

#include <algorithm>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/service/Cov.h"

namespace bacnet {

namespace {

TsmState& tsm() { return StackContext::Instance().tsm; }

// Answered and failed transactions are found too, which is what keeps their ids taken. Id 0
// matches nothing, since tsm_next_free_invokeID returns it for "none left".
TsmTransaction* findTransaction(uint8_t invokeID) {
    if (invokeID == 0) {
        return nullptr;
    }
    for (auto& t : tsm().transactions) {
        if (t.state != TsmTransaction::State::Idle && t.invoke_id == invokeID) {
            return &t;
        }
    }
    return nullptr;
}

// The answer may name the peer with or without the network it sits on behind a router; the datalink
// MAC and the network part must both agree.
bool samePeer(const BacnetAddress& a, const BacnetAddress& b) {
    return a.mac_len == b.mac_len && std::equal(a.mac, a.mac + a.mac_len, b.mac) && a.net == b.net &&
           a.len == b.len && std::equal(a.adr, a.adr + a.len, b.adr);
}

}  // namespace

bool tsm_transaction_available() { return tsm_transaction_idle_count() > 0; }

unsigned tsm_transaction_idle_count() {
    unsigned n = 0;
    for (const auto& t : tsm().transactions) {
        n += t.state == TsmTransaction::State::Idle ? 1 : 0;
    }
    return n;
}

uint8_t tsm_next_free_invokeID() {
    TsmTransaction* slot = nullptr;
    for (auto& t : tsm().transactions) {
        if (t.state == TsmTransaction::State::Idle) {
            slot = &t;
            break;
        }
    }
    if (!slot) {
        return 0;
    }
    uint8_t id = tsm().lastInvokeId;
    // Goes round the ids from the last one handed out and leaves out 0: after 254 comes 255, then
    // 1. The 255 tries visit each id once.
    for (unsigned tries = 0; tries < 255; ++tries) {
        id = static_cast<uint8_t>(id == 255 ? 1 : id + 1);
        if (!findTransaction(id)) {
            tsm().lastInvokeId = id;
            // Reserved: the caller sends under it next.
            *slot = TsmTransaction{};
            // The slot no longer counts as idle, but without a PDU the timer passes it by until
            // tsm_set_confirmed_unsegmented_transaction fills it.
            slot->state = TsmTransaction::State::AwaitConfirmation;
            slot->invoke_id = id;
            slot->time_left_ms = StackContext::Instance().device.apduTimeout;
            return id;
        }
    }
    return 0;
}

void tsm_set_confirmed_unsegmented_transaction(uint8_t invokeID, BACNET_ADDRESS* dest,
                                               BACNET_NPDU_DATA* /*ndpu_data*/, uint8_t* pdu,
                                               uint16_t pdu_len) {
    TsmTransaction* t = findTransaction(invokeID);
    if (!t || !dest || !pdu) {
        return;
    }
    t->state = TsmTransaction::State::AwaitConfirmation;
    t->retries = 0;
    t->time_left_ms = StackContext::Instance().device.apduTimeout;
    t->dest = *dest;
    // Copied, because the resends happen long after the caller may have reused its buffer.
    t->pdu.assign(pdu, pdu + pdu_len);
}

bool tsm_invoke_id_free(uint8_t invokeID) { return findTransaction(invokeID) == nullptr; }

bool tsm_invoke_id_answered(uint8_t invokeID) {
    const TsmTransaction* t = findTransaction(invokeID);
    return t && t->state == TsmTransaction::State::Answered;
}

bool tsm_invoke_id_failed(uint8_t invokeID) {
    const TsmTransaction* t = findTransaction(invokeID);
    return t && t->state == TsmTransaction::State::Failed;
}

void tsm_free_invoke_id(uint8_t invokeID) {
    if (TsmTransaction* t = findTransaction(invokeID)) {
        *t = TsmTransaction{};
    }
}

void tsm_answer_received(const BACNET_ADDRESS* src, uint8_t invoke_id) {
    TsmTransaction* t = findTransaction(invoke_id);
    // A late or repeated answer, or one from another peer that happens to use the same id, must
    // not end this transaction.
    if (!t || !src || t->state != TsmTransaction::State::AwaitConfirmation || !samePeer(t->dest, *src)) {
        return;
    }
    // Not Idle yet: the subscription that sent the request holds the id until its free step. Were the
    // id taken meanwhile, the subscription would wait on another's transaction, and might end it.
    t->state = TsmTransaction::State::Answered;
    t->pdu.clear();
    // clear() alone would keep the capacity, and the slot may stay answered for a while.
    t->pdu.shrink_to_fit();
    // What waited for the answer goes out now, not at the next retry.
    handler_cov_transaction_ended(invoke_id);
}

void tsm_timer_milliseconds(uint16_t milliseconds) {
    const DeviceData& d = StackContext::Instance().device;
    for (auto& t : tsm().transactions) {
        if (t.state != TsmTransaction::State::AwaitConfirmation || t.pdu.empty()) {
            continue;
        }
        // With 3000 ms left and ticks of 1000, two ticks count down and the third expires. If
        // apduRetries is 3, three expiries send again and the fourth fails.
        if (t.time_left_ms > milliseconds) {
            t.time_left_ms -= milliseconds;
            continue;
        }
        if (t.retries >= d.apduRetries) {
            debug_printf(BACNET_DEBUG_DEBUG, "TSM: invoke id %u failed after %u retries\n", t.invoke_id,
                         t.retries);
            // Set before the call below, so that tsm_invoke_id_failed already holds if it is asked
            // from there.
            t.state = TsmTransaction::State::Failed;
            handler_cov_transaction_ended(t.invoke_id);
            continue;
        }
        // Counted before sending, so a resend that the datalink refuses uses up a retry as well.
        ++t.retries;
        t.time_left_ms = d.apduTimeout;
        BACNET_NPDU_DATA npdu;
        npdu_encode_npdu_data(&npdu, true, MESSAGE_PRIORITY_NORMAL);
        if (datalink_send_pdu(&t.dest, &npdu, t.pdu.data(), static_cast<unsigned>(t.pdu.size())) <= 0) {
            debug_printf(BACNET_DEBUG_ERROR, "TSM: failed to send invoke id %u again\n", t.invoke_id);
        }
    }
}

}  // namespace bacnet
