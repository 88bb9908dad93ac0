#pragma once

// Everything the protocol library offers, in one include.

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/Types.h"
#include "bacnet/stack/apdu/Apdu.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/datalink/BipDatalink.h"
#include "bacnet/stack/datalink/Bvlc.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/datalink/IDatalink.h"
#include "bacnet/stack/datalink/MemoryDatalink.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/object/ValueObjects.h"
#include "bacnet/stack/service/Dispatch.h"
#include "bacnet/stack/service/ReadProperty.h"
#include "bacnet/stack/service/WhoIs.h"
#include "bacnet/stack/text/Text.h"
