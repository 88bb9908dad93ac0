#pragma once

// The node's datalink, chosen by dlenv_init from the environment or installed directly (tests).

#include <cstdint>
#include <memory>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/datalink/IDatalink.h"

namespace bacnet {

void datalink_set(std::shared_ptr<IDatalink> datalink);
std::shared_ptr<IDatalink> datalink_get();

// Opens the datalink that the environment describes:
//   BACNET_DATALINK  "bip" (the default)
//   BACNET_IFACE     interface name, or an IPv4 address of this host inside an interface's subnet
//   BACNET_IP_PORT   UDP port, default 47808 (0: a free port)
//   BACNET_IP_DEBUG  "1" raises the library's debug level to 7
// and with BACNET_DATALINK "mstp", an MS/TP master node:
//   BACNET_IFACE            the serial device (required)
//   BACNET_MSTP_BAUD        9600, 19200, 38400 (the default), 57600, 76800 or 115200
//   BACNET_MSTP_MAC         0..127, default 127
//   BACNET_MAX_MASTER       0..127, default 127
//   BACNET_MAX_INFO_FRAMES  1..127, default 1
//   BACNET_MSTP_DEBUG       "1": a line per frame sent and received
// A value out of range fails the open with a line naming the variable; none is replaced by a guess.
// Returns false, with an error line, when no datalink could be opened; the node then sends and
// receives nothing.
bool dlenv_init();
void dlenv_maintenance_timer(uint16_t seconds);

// Sends an NPDU (header included) to dest; returns the bytes sent, or -1 (also without a datalink).
int datalink_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len);
// Waits up to timeout_ms for one NPDU; returns its length, 0 when nothing arrived or on a wake.
uint16_t datalink_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned timeout_ms);
// From any thread: ends the datalink_receive that waits now, or else the next one, at once.
void datalink_wake();
void datalink_get_my_address(BACNET_ADDRESS* my_address);
void datalink_get_broadcast_address(BACNET_ADDRESS* dest);
void datalink_maintenance_timer(uint16_t seconds);
// Closes the datalink.
void datalink_cleanup();

// Empties the cache of device address bindings. This node binds no peers (it never sends confirmed
// requests to devices it looked up), so the cache stays empty and Device_Address_Binding reads empty.
void address_init();

}  // namespace bacnet
