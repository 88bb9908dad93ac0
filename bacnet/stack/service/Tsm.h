#pragma once

// The transaction state machine of the confirmed requests this node sends (confirmed COV
// notifications): invoke ids 1..255, the APDU timeout and retries of the Device, and the end of a
// transaction by the peer's Simple-ACK, Complex-ACK, Error, Reject or Abort. An invoke id belongs to
// its transaction from its reservation until its owner frees it, answered or failed as it may be, so
// that no other request takes it while its owner still holds it.

#include <cstdint>
#include <vector>

#include "bacnet/stack/Types.h"

namespace bacnet {

// At most this many confirmed requests wait for their answers at once.
inline constexpr unsigned MAX_TSM_TRANSACTIONS = 255;

struct TsmTransaction {
    enum class State : uint8_t { Idle, AwaitConfirmation, Answered, Failed };
    State state = State::Idle;
    uint8_t invoke_id = 0;
    uint8_t retries = 0;
    uint32_t time_left_ms = 0;
    BacnetAddress dest;
    std::vector<uint8_t> pdu;  // the whole NPDU, sent again as it was
};

struct TsmState {
    std::vector<TsmTransaction> transactions = std::vector<TsmTransaction>(MAX_TSM_TRANSACTIONS);
    uint8_t lastInvokeId = 0;
};

// Whether a transaction is free for a new request.
bool tsm_transaction_available();
unsigned tsm_transaction_idle_count();
// A free invoke id, reserved until its transaction is freed; 0 when none is left. Ids are handed out
// in turn, so one just freed is not reused at once.
uint8_t tsm_next_free_invokeID();
// Takes the NPDU of a confirmed request to dest under a reserved invoke id, to send it again when no
// answer comes within APDU_Timeout, up to Number_Of_APDU_Retries times.
void tsm_set_confirmed_unsegmented_transaction(uint8_t invokeID, BACNET_ADDRESS* dest,
                                               BACNET_NPDU_DATA* ndpu_data, uint8_t* pdu, uint16_t pdu_len);
// True when the invoke id belongs to no transaction: never used, or freed by its owner.
bool tsm_invoke_id_free(uint8_t invokeID);
// True when the transaction of the invoke id was answered; the id stays its own until freed.
bool tsm_invoke_id_answered(uint8_t invokeID);
// True when the transaction of the invoke id ran out of retries without an answer.
bool tsm_invoke_id_failed(uint8_t invokeID);
// The owner lets the invoke id go: answered, failed or still waiting, its transaction ends.
void tsm_free_invoke_id(uint8_t invokeID);
// An answer from src to the request of invoke_id ends its transaction; the id stays reserved until
// its owner frees it.
void tsm_answer_received(const BACNET_ADDRESS* src, uint8_t invoke_id);
// Counts the APDU timeouts down: a request without an answer is sent again, or fails after its retries.
void tsm_timer_milliseconds(uint16_t milliseconds);

}  // namespace bacnet
