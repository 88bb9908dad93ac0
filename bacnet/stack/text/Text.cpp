/*
 * Turns the numbers that BACnet uses for object types, properties, errors, abort and reject
 * reasons and services into readable hyphenated names. Each kind of number has its own constant
 * table, with one function that returns the table as a span and another that looks up a single
 * name through lookUp. The tables are never changed at run time, so the functions share no mutable
 * state and can be called in any order and from several threads. A number without a row gives
 * "unknown", not an error.
 */
#include "bacnet/stack/text/Text.h"

#include <algorithm>

#include "bacnet/stack/Types.h"

namespace bacnet {

namespace {

// Lists ten object types, not all that the standard defines. A schedule, for instance, is type 17
// and has no row, so its name comes back as "unknown". A new type in the enumeration needs a row
// here as well; the compiler does not point out a missing one.
const EnumText k_object_types[] = {
    {OBJECT_ANALOG_INPUT, "analog-input"},
    {OBJECT_ANALOG_OUTPUT, "analog-output"},
    {OBJECT_ANALOG_VALUE, "analog-value"},
    {OBJECT_BINARY_INPUT, "binary-input"},
    {OBJECT_BINARY_OUTPUT, "binary-output"},
    {OBJECT_BINARY_VALUE, "binary-value"},
    {OBJECT_DEVICE, "device"},
    {OBJECT_ACCUMULATOR, "accumulator"},
    {OBJECT_CHARACTERSTRING_VALUE, "characterstring-value"},
    {OBJECT_NETWORK_PORT, "network-port"},
};

// Rows may stand in any order, since the search compares values one by one. Three of them, "all",
// "required" and "optional", are not properties that an object holds but selectors by which a
// ReadPropertyMultiple request asks for a group of properties; code that lists this table as
// readable properties has to pass over them. Proprietary properties, numbered from 512 up, have no
// row and come out as "unknown".
const EnumText k_properties[] = {
    {PROP_ACTIVE_TEXT, "active-text"},
    {PROP_ALL, "all"},
    {PROP_APPLICATION_SOFTWARE_VERSION, "application-software-version"},
    {PROP_APDU_TIMEOUT, "apdu-timeout"},
    {PROP_COV_INCREMENT, "cov-increment"},
    {PROP_DAYLIGHT_SAVINGS_STATUS, "daylight-savings-status"},
    {PROP_DESCRIPTION, "description"},
    {PROP_DEVICE_ADDRESS_BINDING, "device-address-binding"},
    {PROP_EVENT_STATE, "event-state"},
    {PROP_FIRMWARE_REVISION, "firmware-revision"},
    {PROP_INACTIVE_TEXT, "inactive-text"},
    {PROP_LOCAL_DATE, "local-date"},
    {PROP_LOCAL_TIME, "local-time"},
    {PROP_LOCATION, "location"},
    {PROP_MAX_APDU_LENGTH_ACCEPTED, "max-apdu-length-accepted"},
    {PROP_MAX_INFO_FRAMES, "max-info-frames"},
    {PROP_MAX_MASTER, "max-master"},
    {PROP_MAX_PRES_VALUE, "max-pres-value"},
    {PROP_MIN_PRES_VALUE, "min-pres-value"},
    {PROP_MODEL_NAME, "model-name"},
    {PROP_NUMBER_OF_APDU_RETRIES, "number-of-apdu-retries"},
    {PROP_OBJECT_IDENTIFIER, "object-identifier"},
    {PROP_OBJECT_LIST, "object-list"},
    {PROP_OBJECT_NAME, "object-name"},
    {PROP_OBJECT_TYPE, "object-type"},
    {PROP_OPTIONAL, "optional"},
    {PROP_OUT_OF_SERVICE, "out-of-service"},
    {PROP_POLARITY, "polarity"},
    {PROP_PRESENT_VALUE, "present-value"},
    {PROP_PRIORITY_ARRAY, "priority-array"},
    {PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, "protocol-object-types-supported"},
    {PROP_PROTOCOL_SERVICES_SUPPORTED, "protocol-services-supported"},
    {PROP_PROTOCOL_VERSION, "protocol-version"},
    {PROP_RELIABILITY, "reliability"},
    {PROP_RELINQUISH_DEFAULT, "relinquish-default"},
    {PROP_REQUIRED, "required"},
    {PROP_SEGMENTATION_SUPPORTED, "segmentation-supported"},
    {PROP_STATUS_FLAGS, "status-flags"},
    {PROP_SYSTEM_STATUS, "system-status"},
    {PROP_UNITS, "units"},
    {PROP_UTC_OFFSET, "utc-offset"},
    {PROP_VENDOR_IDENTIFIER, "vendor-identifier"},
    {PROP_VENDOR_NAME, "vendor-name"},
    {PROP_PROTOCOL_REVISION, "protocol-revision"},
    {PROP_ACTIVE_COV_SUBSCRIPTIONS, "active-cov-subscriptions"},
    {PROP_DATABASE_REVISION, "database-revision"},
    {PROP_LAST_RESTART_REASON, "last-restart-reason"},
    {PROP_SCALE, "scale"},
    {PROP_TIME_OF_DEVICE_RESTART, "time-of-device-restart"},
    {PROP_PROPERTY_LIST, "property-list"},
    {PROP_SERIAL_NUMBER, "serial-number"},
    {PROP_APDU_LENGTH, "apdu-length"},
    {PROP_IP_ADDRESS, "ip-address"},
    {PROP_IP_DEFAULT_GATEWAY, "ip-default-gateway"},
    {PROP_IP_DNS_SERVER, "ip-dns-server"},
    {PROP_BACNET_IP_MODE, "bacnet-ip-mode"},
    {PROP_IP_SUBNET_MASK, "ip-subnet-mask"},
    {PROP_BACNET_IP_UDP_PORT, "bacnet-ip-udp-port"},
    {PROP_BBMD_ACCEPT_FD_REGISTRATIONS, "bbmd-accept-fd-registrations"},
    {PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE, "bbmd-broadcast-distribution-table"},
    {PROP_BBMD_FOREIGN_DEVICE_TABLE, "bbmd-foreign-device-table"},
    {PROP_CHANGES_PENDING, "changes-pending"},
    {PROP_FD_BBMD_ADDRESS, "fd-bbmd-address"},
    {PROP_FD_SUBSCRIPTION_LIFETIME, "fd-subscription-lifetime"},
    {PROP_LINK_SPEED, "link-speed"},
    {PROP_LINK_SPEEDS, "link-speeds"},
    {PROP_MAC_ADDRESS, "mac-address"},
    {PROP_NETWORK_NUMBER, "network-number"},
    {PROP_NETWORK_NUMBER_QUALITY, "network-number-quality"},
    {PROP_NETWORK_TYPE, "network-type"},
    {PROP_VIRTUAL_MAC_ADDRESS_TABLE, "virtual-mac-address-table"},
    {PROP_CURRENT_COMMAND_PRIORITY, "current-command-priority"},
    {PROP_PROTOCOL_LEVEL, "protocol-level"},
};

// The first half of the pair that a BACnet Error carries; the second half is looked up in
// k_error_codes. Class 1 with code 31, for example, reads as "object" and "unknown-object", and
// class 2 with code 32 as "property" and "unknown-property".
const EnumText k_error_classes[] = {
    {ERROR_CLASS_DEVICE, "device"},
    {ERROR_CLASS_OBJECT, "object"},
    {ERROR_CLASS_PROPERTY, "property"},
    {ERROR_CLASS_RESOURCES, "resources"},
    {ERROR_CLASS_SECURITY, "security"},
    {ERROR_CLASS_SERVICES, "services"},
    {ERROR_CLASS_VT, "vt"},
    {ERROR_CLASS_COMMUNICATION, "communication"},
};

// A selection of the standard's codes, so a peer may well send one that has no row here. The last
// row keeps the "abort-" prefix in its text: it is an error code that reports an abort, and the
// prefix tells it from the plain "segmentation-not-supported" in k_abort_reasons.
const EnumText k_error_codes[] = {
    {ERROR_CODE_OTHER, "other"},
    {ERROR_CODE_INVALID_DATA_TYPE, "invalid-data-type"},
    {ERROR_CODE_MISSING_REQUIRED_PARAMETER, "missing-required-parameter"},
    {ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT, "no-space-to-add-list-element"},
    {ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY, "no-space-to-write-property"},
    {ERROR_CODE_PROPERTY_IS_NOT_A_LIST, "property-is-not-a-list"},
    {ERROR_CODE_OPERATIONAL_PROBLEM, "operational-problem"},
    {ERROR_CODE_PASSWORD_FAILURE, "password-failure"},
    {ERROR_CODE_READ_ACCESS_DENIED, "read-access-denied"},
    {ERROR_CODE_SERVICE_REQUEST_DENIED, "service-request-denied"},
    {ERROR_CODE_UNKNOWN_OBJECT, "unknown-object"},
    {ERROR_CODE_UNKNOWN_PROPERTY, "unknown-property"},
    {ERROR_CODE_UNSUPPORTED_OBJECT_TYPE, "unsupported-object-type"},
    {ERROR_CODE_VALUE_OUT_OF_RANGE, "value-out-of-range"},
    {ERROR_CODE_WRITE_ACCESS_DENIED, "write-access-denied"},
    {ERROR_CODE_CHARACTER_SET_NOT_SUPPORTED, "character-set-not-supported"},
    {ERROR_CODE_INVALID_ARRAY_INDEX, "invalid-array-index"},
    {ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED, "optional-functionality-not-supported"},
    {ERROR_CODE_DATATYPE_NOT_SUPPORTED, "datatype-not-supported"},
    {ERROR_CODE_DUPLICATE_NAME, "duplicate-name"},
    {ERROR_CODE_DUPLICATE_OBJECT_ID, "duplicate-object-id"},
    {ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY, "property-is-not-an-array"},
    {ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED, "abort-segmentation-not-supported"},
};

// Reasons carried by an Abort PDU. They are numbered apart from reject reasons and error codes, so
// the kind of PDU must decide which table is used: 4 is "segmentation-not-supported" here but
// "invalid-tag" among the reject reasons. Vendors may use reasons from 64 up, which have no row.
const EnumText k_abort_reasons[] = {
    {ABORT_REASON_OTHER, "other"},
    {ABORT_REASON_BUFFER_OVERFLOW, "buffer-overflow"},
    {ABORT_REASON_INVALID_APDU_IN_THIS_STATE, "invalid-apdu-in-this-state"},
    {ABORT_REASON_PREEMPTED_BY_HIGHER_PRIORITY_TASK, "preempted-by-higher-priority-task"},
    {ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, "segmentation-not-supported"},
    {ABORT_REASON_SECURITY_ERROR, "security-error"},
    {ABORT_REASON_INSUFFICIENT_SECURITY, "insufficient-security"},
    {ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE, "window-size-out-of-range"},
    {ABORT_REASON_APPLICATION_EXCEEDED_REPLY_TIME, "application-exceeded-reply-time"},
    {ABORT_REASON_OUT_OF_RESOURCES, "out-of-resources"},
    {ABORT_REASON_TSM_TIMEOUT, "tsm-timeout"},
    {ABORT_REASON_APDU_TOO_LONG, "apdu-too-long"},
};

// Reasons carried by a Reject PDU. Some texts, such as "other" and "buffer-overflow", also appear
// among the abort reasons, so a log line that shows the text alone does not tell which kind of PDU
// came; print the kind beside it.
const EnumText k_reject_reasons[] = {
    {REJECT_REASON_OTHER, "other"},
    {REJECT_REASON_BUFFER_OVERFLOW, "buffer-overflow"},
    {REJECT_REASON_INCONSISTENT_PARAMETERS, "inconsistent-parameters"},
    {REJECT_REASON_INVALID_PARAMETER_DATA_TYPE, "invalid-parameter-data-type"},
    {REJECT_REASON_INVALID_TAG, "invalid-tag"},
    {REJECT_REASON_MISSING_REQUIRED_PARAMETER, "missing-required-parameter"},
    {REJECT_REASON_PARAMETER_OUT_OF_RANGE, "parameter-out-of-range"},
    {REJECT_REASON_TOO_MANY_ARGUMENTS, "too-many-arguments"},
    {REJECT_REASON_UNDEFINED_ENUMERATION, "undefined-enumeration"},
    {REJECT_REASON_UNRECOGNIZED_SERVICE, "unrecognized-service"},
};

// Covers services whether or not this node has a handler for them, so a request that is turned
// down can still be named. Where a service exists in both forms the text starts with "confirmed-"
// here and "unconfirmed-" in the next table, as with text-message; the other names have no prefix.
const EnumText k_confirmed_services[] = {
    {SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, "acknowledge-alarm"},
    {SERVICE_CONFIRMED_COV_NOTIFICATION, "confirmed-cov-notification"},
    {SERVICE_CONFIRMED_EVENT_NOTIFICATION, "confirmed-event-notification"},
    {SERVICE_CONFIRMED_GET_ALARM_SUMMARY, "get-alarm-summary"},
    {SERVICE_CONFIRMED_GET_ENROLLMENT_SUMMARY, "get-enrollment-summary"},
    {SERVICE_CONFIRMED_SUBSCRIBE_COV, "subscribe-cov"},
    {SERVICE_CONFIRMED_ATOMIC_READ_FILE, "atomic-read-file"},
    {SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, "atomic-write-file"},
    {SERVICE_CONFIRMED_ADD_LIST_ELEMENT, "add-list-element"},
    {SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, "remove-list-element"},
    {SERVICE_CONFIRMED_CREATE_OBJECT, "create-object"},
    {SERVICE_CONFIRMED_DELETE_OBJECT, "delete-object"},
    {SERVICE_CONFIRMED_READ_PROPERTY, "read-property"},
    {SERVICE_CONFIRMED_READ_PROP_CONDITIONAL, "read-property-conditional"},
    {SERVICE_CONFIRMED_READ_PROP_MULTIPLE, "read-property-multiple"},
    {SERVICE_CONFIRMED_WRITE_PROPERTY, "write-property"},
    {SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, "write-property-multiple"},
    {SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, "device-communication-control"},
    {SERVICE_CONFIRMED_PRIVATE_TRANSFER, "confirmed-private-transfer"},
    {SERVICE_CONFIRMED_TEXT_MESSAGE, "confirmed-text-message"},
    {SERVICE_CONFIRMED_REINITIALIZE_DEVICE, "reinitialize-device"},
    {SERVICE_CONFIRMED_VT_OPEN, "vt-open"},
    {SERVICE_CONFIRMED_VT_CLOSE, "vt-close"},
    {SERVICE_CONFIRMED_VT_DATA, "vt-data"},
    {SERVICE_CONFIRMED_AUTHENTICATE, "authenticate"},
    {SERVICE_CONFIRMED_REQUEST_KEY, "request-key"},
    {SERVICE_CONFIRMED_READ_RANGE, "read-range"},
    {SERVICE_CONFIRMED_LIFE_SAFETY_OPERATION, "life-safety-operation"},
    {SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY, "subscribe-cov-property"},
    {SERVICE_CONFIRMED_GET_EVENT_INFORMATION, "get-event-information"},
    {SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY_MULTIPLE, "subscribe-cov-property-multiple"},
    {SERVICE_CONFIRMED_COV_NOTIFICATION_MULTIPLE, "confirmed-cov-notification-multiple"},
    {SERVICE_CONFIRMED_AUDIT_NOTIFICATION, "confirmed-audit-notification"},
    {SERVICE_CONFIRMED_AUDIT_LOG_QUERY, "audit-log-query"},
};

// Kept apart from the confirmed services because both kinds count from 0: service 8 is "who-is"
// here and "add-list-element" there. Merging the two tables would make the first match hide the
// other.
const EnumText k_unconfirmed_services[] = {
    {SERVICE_UNCONFIRMED_I_AM, "i-am"},
    {SERVICE_UNCONFIRMED_I_HAVE, "i-have"},
    {SERVICE_UNCONFIRMED_COV_NOTIFICATION, "unconfirmed-cov-notification"},
    {SERVICE_UNCONFIRMED_EVENT_NOTIFICATION, "unconfirmed-event-notification"},
    {SERVICE_UNCONFIRMED_PRIVATE_TRANSFER, "unconfirmed-private-transfer"},
    {SERVICE_UNCONFIRMED_TEXT_MESSAGE, "unconfirmed-text-message"},
    {SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, "time-synchronization"},
    {SERVICE_UNCONFIRMED_WHO_HAS, "who-has"},
    {SERVICE_UNCONFIRMED_WHO_IS, "who-is"},
    {SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, "utc-time-synchronization"},
    {SERVICE_UNCONFIRMED_WRITE_GROUP, "write-group"},
    {SERVICE_UNCONFIRMED_COV_NOTIFICATION_MULTIPLE, "unconfirmed-cov-notification-multiple"},
    {SERVICE_UNCONFIRMED_AUDIT_NOTIFICATION, "unconfirmed-audit-notification"},
    {SERVICE_UNCONFIRMED_WHO_AM_I, "who-am-i"},
    {SERVICE_UNCONFIRMED_YOU_ARE, "you-are"},
};

// Scans the table from the front and stops at the first row with the value, so if a number were
// entered twice the later row would never be seen. The table arrives as a span whose length comes
// from the array itself, which means rows can be added without touching a count. The result is
// never null and points to constant storage that lasts as long as the program; callers must not
// free it.
const char* lookUp(std::span<const EnumText> table, uint32_t value) {
    const auto it =
        std::find_if(table.begin(), table.end(), [value](const EnumText& e) { return e.value == value; });
    // The end iterator must not be dereferenced, hence the test before text is read. The fallback
    // looks like any other name, so a caller that must tell a missing row from a found one has to
    // search the span itself.
    return it == table.end() ? "unknown" : it->text;
}

}  // namespace

// The span refers to the static table and copies nothing, so it can be kept for as long as the
// program runs.
std::span<const EnumText> bactext_object_types() { return k_object_types; }
// Accepts any 32-bit number, including one taken straight from a received object identifier: 0
// gives "analog-input", 17 gives "unknown".
const char* bactext_object_type_name(uint32_t value) { return lookUp(k_object_types, value); }
// Suits a search from text to number, for which there is no function here; the caller compares the
// texts itself.
std::span<const EnumText> bactext_properties() { return k_properties; }
// For example, 85 gives "present-value". The scan passes the rows before it, as the table is not
// indexed by number.
const char* bactext_property_name(uint32_t value) { return lookUp(k_properties, value); }
std::span<const EnumText> bactext_error_classes() { return k_error_classes; }
// Names the class only; the code of the same error needs its own call to bactext_error_code_name.
const char* bactext_error_class_name(uint32_t value) { return lookUp(k_error_classes, value); }
std::span<const EnumText> bactext_error_codes() { return k_error_codes; }
// Codes have gaps between their numbers, so a value must not be used as an index into the span.
const char* bactext_error_code_name(uint32_t value) { return lookUp(k_error_codes, value); }
std::span<const EnumText> bactext_abort_reasons() { return k_abort_reasons; }
// Pass the reason byte of an Abort PDU, not that of a Reject.
const char* bactext_abort_reason_name(uint32_t value) { return lookUp(k_abort_reasons, value); }
std::span<const EnumText> bactext_reject_reasons() { return k_reject_reasons; }
// A reason in the vendor range, such as 64, gives "unknown", so log the number too if it matters.
const char* bactext_reject_reason_name(uint32_t value) { return lookUp(k_reject_reasons, value); }
std::span<const EnumText> bactext_confirmed_services() { return k_confirmed_services; }
// The caller must already know from the PDU type that the request was confirmed; the number alone
// does not say so.
const char* bactext_confirmed_service_name(uint32_t value) { return lookUp(k_confirmed_services, value); }
std::span<const EnumText> bactext_unconfirmed_services() { return k_unconfirmed_services; }
// The counterpart for requests that expect no answer: 0 gives "i-am", where the confirmed lookup
// gives "acknowledge-alarm".
const char* bactext_unconfirmed_service_name(uint32_t value) { return lookUp(k_unconfirmed_services, value); }

}  // namespace bacnet
