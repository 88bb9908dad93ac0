/*
 * Binds the entry points that the loop drives to the library functions behind them, and the time
 * source to the steady clock. The result is a plain value, so a caller can replace single members
 * without touching the library.
 */
#include "apps/bacnet-gate/BacnetStackCalls.h"

#include "bacnet/stack/Stack.h"

namespace qim::bacnetgate {

BacnetStackCalls BacnetStackCalls::Library() {
    BacnetStackCalls calls;
    calls.receive = bacnet::datalink_receive;
    calls.wake = bacnet::datalink_wake;
    calls.npduHandler = bacnet::npdu_handler;
    calls.routingNpduHandler = bacnet::routing_npdu_handler;
    calls.covTask = bacnet::handler_cov_task;
    calls.covRounds = bacnet::handler_cov_rounds;
    calls.covRoundDue = bacnet::handler_cov_round_due;
    calls.covTimerSeconds = bacnet::handler_cov_timer_seconds;
    calls.tsmTimerMilliseconds = bacnet::tsm_timer_milliseconds;
    calls.covSubscribeHandler = bacnet::handler_cov_subscribe;
    calls.datalinkMaintenanceTimer = bacnet::datalink_maintenance_timer;
    calls.dccTimerSeconds = bacnet::dcc_timer_seconds;
    calls.dlenvMaintenanceTimer = bacnet::dlenv_maintenance_timer;
    calls.deviceTimer = bacnet::Device_Timer;
    // Steady time does not jump when a time synchronisation sets the system clock, so intervals
    // measured with it stay right.
    calls.now = [] { return Clock::now(); };
    return calls;
}

}  // namespace qim::bacnetgate
