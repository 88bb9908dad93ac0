/*
 * Binds a bridge register to an object of the BACnet library, with one template serving eight
 * object types. A module struct per type names the library functions, converts the register's
 * value and sets the first properties; Create, updateFromBridge and keepWrittenValue do the common
 * steps around it. A value is converted before the library is touched, and the library calls then
 * run under a DeviceIndexGuard, because the module functions take an instance number but no device
 * index. AO, BO and BV are commandable, so bridge updates go through their priority array, while
 * the other five types take a plain write.
 */
#include "apps/bacnet-gate/BacnetRegObjects.h"

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/service/Cov.h"
#include "foundation/util/NumberUtil.h"

namespace qim::bacnetgate {

namespace regobj {

using bridge::model::BacnetRegModel;
using bridge::model::RegisterDbValue;
using foundation::NumberUtil;

// What a module's create function returns when it made no object: 2^22 - 1, the top of BACnet's
// 22-bit instance range.
constexpr std::uint32_t kNoInstance = 4194303;
// The lowest of BACnet's sixteen priorities, so a client's command at 1 to 15 outranks the bridge
// value until it is relinquished.
constexpr unsigned kBridgePriority = 16;
// The library keeps priority 6 (minimum on/off) to itself.
constexpr unsigned kReservedPriority = 6;
// An exclusive limit, in bytes: a text of 1469 is accepted, one of 1470 is refused.
constexpr std::size_t kCharacterStringCapacity = 1470;
// The largest 32-bit unsigned number, 2^32 - 1.
constexpr std::uint64_t kAccumulatorMaxPresValue = 4294967295ULL;
constexpr float kCovIncrement = 1.0F;

// The module functions every register object uses, and those of the commandable ones, by prefix.
#define GW_REGOBJ_MODULE_FUNCTIONS(P)                          \
    static constexpr auto Valid = &bacnet::P##_Valid_Instance; \
    static constexpr auto CreateFn = &bacnet::P##_Create;      \
    static constexpr auto DeleteFn = &bacnet::P##_Delete;      \
    static constexpr auto ContextSet = &bacnet::P##_Context_Set
// Using this macro is what makes a module commandable: updateFromBridge looks for Relinquish and
// keepWrittenValue for RelinquishDefaultSet, so a module without them takes the plain path in
// both.
#define GW_REGOBJ_COMMAND_FUNCTIONS(P)                                          \
    static constexpr auto PresentValueSet = &bacnet::P##_Present_Value_Set;     \
    static constexpr auto PriorityArrayNull = &bacnet::P##_Priority_Array_Null; \
    static constexpr auto Relinquish = &bacnet::P##_Present_Value_Relinquish;   \
    static constexpr auto RelinquishDefaultSet = &bacnet::P##_Relinquish_Default_Set

// A setter's failure that stops the creation; the text names the property.
using SetterFailure = std::function<bool(const char* text)>;

// The stored 0 or 1 of a BOOL register is a number to the analog types and the accumulator, as it is
// when they are created from it.
std::optional<double> numberOf(const RegisterDbValue& value) {
    // A string falls through both tests and gives no number; it is not parsed.
    if (const double* d = std::get_if<double>(&value)) {
        return *d;
    }
    if (const std::int32_t* i = std::get_if<std::int32_t>(&value)) {
        return static_cast<double>(*i);
    }
    return std::nullopt;
}

// Conversions shared by AI, AO and AV. Convert serves the creation, FromBridge the later updates;
// FromBridge sets the failure text just when it returns nothing, and the caller puts it behind the
// object's tag, device index and instance in the log.
struct AnalogKind {
    using Value = float;
    static constexpr bool kBinary = false;
    static std::optional<Value> Convert(double raw) { return NumberUtil::ToFloat(raw); }
    static std::optional<Value> FromBridge(const RegisterDbValue& value, const char*& failure) {
        const auto number = numberOf(value);
        if (!number) {
            failure = " bridge new value is not a double";
            return std::nullopt;
        }
        const auto narrowed = NumberUtil::ToFloat(*number);
        if (!narrowed) {
            // The empty result is passed on below, so the object keeps its old value instead of a
            // clipped one.
            failure = " bridge new value doesn't fit in a float";
        }
        return narrowed;
    }
    // The register's own value (1.0 or 0.0 for a BOOL register).
    static std::optional<double> RawInitial(const BacnetRegModel& reg, const foundation::AbsLogger&) {
        return reg.getValue().toDouble();
    }
};

// Conversions shared by BI, BO and BV. An update is accepted as an int32 alone, where any number
// but 0 means active: 1 and 2 give ACTIVE, 0 gives INACTIVE, and a double is refused even when it
// is 1.0.
struct BinaryKind {
    using Value = bacnet::BACNET_BINARY_PV;
    static constexpr bool kBinary = true;
    // Create names this text for each module, so it has to exist; a bool converts in both cases,
    // so the message is not reached for binary types.
    static constexpr const char* kConvertText = "";
    static std::optional<bool> RawInitial(const BacnetRegModel& reg, const foundation::AbsLogger&) {
        return reg.getValue().toBool();
    }
    static std::optional<Value> Convert(bool raw) {
        return raw ? bacnet::BINARY_ACTIVE : bacnet::BINARY_INACTIVE;
    }
    static std::optional<Value> FromBridge(const RegisterDbValue& value, const char*& failure) {
        const std::int32_t* i = std::get_if<std::int32_t>(&value);
        if (i == nullptr) {
            failure = " bridge new value is not an int32";
            return std::nullopt;
        }
        return *i != 0 ? bacnet::BINARY_ACTIVE : bacnet::BINARY_INACTIVE;
    }
};

// Has Write and no command functions, so updates set Present_Value directly. Its RawInitial hides
// the one of AnalogKind.
struct AiModule : AnalogKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_ANALOG_INPUT;
    static constexpr const char* kTag = "AI";
    static constexpr const char* kClassName = "BacnetAiObj";
    static constexpr const char* kConvertText = " register value to float for AI creation";
    GW_REGOBJ_MODULE_FUNCTIONS(Analog_Input);
    // The one type that may stand for a half of a split value: it starts from the object's own value.
    static std::optional<double> RawInitial(const BacnetRegModel& reg, const foundation::AbsLogger& logger) {
        const auto present = reg.getPresentValue(logger);
        // The type is tested before std::get, which would throw for a value that is not a double.
        if (!present || !std::holds_alternative<double>(*present)) {
            return std::nullopt;
        }
        return std::get<double>(*present);
    }
    // Runs once, from Create, with the device guard held and the library object just made. A false
    // result makes Create give the object up, so no half-configured object is returned.
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel& reg,
                          const SetterFailure& fail) {
        using namespace bacnet;
        if (!Analog_Input_Name_Set(instance, name)) return fail(" name");
        Analog_Input_Present_Value_Set(instance, value);
        if (!Analog_Input_Units_Set(instance, reg.getUnit().getCode())) return fail(" units");
        Analog_Input_COV_Increment_Set(instance, kCovIncrement);
        return true;
    }
    static bool Write(std::uint32_t instance, Value value) {
        return bacnet::Analog_Input_Present_Value_Set(instance, value);
    }
};

// Commandable, so it has no Write: its value goes through the priority array in setBridgeValue and
// keepWrittenValue.
struct AoModule : AnalogKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_ANALOG_OUTPUT;
    static constexpr const char* kTag = "AO";
    static constexpr const char* kClassName = "BacnetAoObj";
    static constexpr const char* kConvertText = " register value to float for AO creation";
    static constexpr const char* kPresentValueText = " present-value";
    GW_REGOBJ_MODULE_FUNCTIONS(Analog_Output);
    GW_REGOBJ_COMMAND_FUNCTIONS(Analog_Output);
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel& reg,
                          const SetterFailure& fail) {
        using namespace bacnet;
        if (!Analog_Output_Name_Set(instance, name)) return fail(" name");
        // The first value goes to Relinquish_Default, not into a priority slot. With an empty
        // priority array BACnet shows this default, so a register holding 21.5 reads 21.5 at once
        // while all sixteen slots are free.
        if (!Analog_Output_Relinquish_Default_Set(instance, value)) return fail(" relinquish-default");
        if (!Analog_Output_Units_Set(instance, reg.getUnit().getCode())) return fail(" units");
        Analog_Output_COV_Increment_Set(instance, kCovIncrement);
        return true;
    }
};

// Handled as a plain value although AO, BO and BV are commandable: without the command functions,
// updates go through Write and keepWrittenValue has nothing to do.
struct AvModule : AnalogKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_ANALOG_VALUE;
    static constexpr const char* kTag = "AV";
    static constexpr const char* kClassName = "BacnetAvObj";
    static constexpr const char* kConvertText = " register value to float for AV creation";
    GW_REGOBJ_MODULE_FUNCTIONS(Analog_Value);
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel& reg,
                          const SetterFailure&) {
        using namespace bacnet;
        Analog_Value_Name_Set(instance, name);
        Analog_Value_Present_Value_Set(instance, value, 0);
        Analog_Value_Units_Set(instance, reg.getUnit().getCode());
        Analog_Value_COV_Increment_Set(instance, kCovIncrement);
        return true;
    }
    // The bridge value is set with priority argument 0, as in Configure, and no client priority is
    // relinquished.
    static bool Write(std::uint32_t instance, Value value) {
        return bacnet::Analog_Value_Present_Value_Set(instance, value, 0);
    }
};

// Plain like AI: an update overwrites Present_Value and there are no priorities to clear.
struct BiModule : BinaryKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_BINARY_INPUT;
    static constexpr const char* kTag = "BI";
    static constexpr const char* kClassName = "BacnetBiObj";
    GW_REGOBJ_MODULE_FUNCTIONS(Binary_Input);
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel&,
                          const SetterFailure& fail) {
        if (!bacnet::Binary_Input_Name_Set(instance, name)) return fail(" name");
        if (!bacnet::Binary_Input_Present_Value_Set(instance, value)) return fail(" present value");
        return true;
    }
    static bool Write(std::uint32_t instance, Value value) {
        return bacnet::Binary_Input_Present_Value_Set(instance, value);
    }
};

// Commandable like AO, with ACTIVE and INACTIVE in the priority slots instead of numbers.
struct BoModule : BinaryKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_BINARY_OUTPUT;
    static constexpr const char* kTag = "BO";
    static constexpr const char* kClassName = "BacnetBoObj";
    static constexpr const char* kPresentValueText = " present-value";
    GW_REGOBJ_MODULE_FUNCTIONS(Binary_Output);
    GW_REGOBJ_COMMAND_FUNCTIONS(Binary_Output);
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel&,
                          const SetterFailure& fail) {
        if (!bacnet::Binary_Output_Name_Set(instance, name)) return fail(" name");
        // As for AO, the stored state shows through the empty priority array without taking a
        // slot.
        if (!bacnet::Binary_Output_Relinquish_Default_Set(instance, value))
            return fail(" relinquish-default");
        return true;
    }
};

// Commandable, unlike its analog counterpart AV: bridge updates clear the clients' priorities
// here.
struct BvModule : BinaryKind {
    static constexpr std::uint16_t kType = bacnet::OBJECT_BINARY_VALUE;
    static constexpr const char* kTag = "BV";
    static constexpr const char* kClassName = "BacnetBvObj";
    // Follows the instance number in the error line of keepWrittenValue, hence the leading space.
    static constexpr const char* kPresentValueText = " value in priority array [16]";
    GW_REGOBJ_MODULE_FUNCTIONS(Binary_Value);
    GW_REGOBJ_COMMAND_FUNCTIONS(Binary_Value);
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel&,
                          const SetterFailure& fail) {
        if (!bacnet::Binary_Value_Name_Set(instance, name)) return fail(" name");
        if (!bacnet::Binary_Value_Relinquish_Default_Set(instance, value)) return fail(" relinquish-default");
        return true;
    }
};

// Accepts the same stored types as the analog objects but turns them into a 64-bit unsigned
// number; it stands apart from AnalogKind because Value and both conversions differ. Updates are
// plain writes.
struct AccModule {
    using Value = std::uint64_t;
    static constexpr bool kBinary = false;
    static constexpr std::uint16_t kType = bacnet::OBJECT_ACCUMULATOR;
    static constexpr const char* kTag = "Accumulator";
    static constexpr const char* kClassName = "BacnetAccObj";
    static constexpr const char* kConvertText =
        " register value to unsigned integer for Accumulator creation";
    GW_REGOBJ_MODULE_FUNCTIONS(Accumulator);
    static std::optional<double> RawInitial(const BacnetRegModel& reg, const foundation::AbsLogger&) {
        return reg.getValue().toDouble();
    }
    static std::optional<Value> Convert(double raw) { return NumberUtil::ToUint64(raw); }
    static std::optional<Value> FromBridge(const RegisterDbValue& value, const char*& failure) {
        const auto number = numberOf(value);
        if (!number) {
            failure = " bridge new value is not a double";
            return std::nullopt;
        }
        const auto whole = NumberUtil::ToUint64(*number);
        // As with the float types, an unfit number leaves the accumulator at its previous count.
        if (!whole) {
            failure = " bridge new value doesn't fit in an unsigned integer";
        }
        return whole;
    }
    static bool Configure(std::uint32_t instance, const char* name, Value value, const BacnetRegModel& reg,
                          const SetterFailure& fail) {
        using namespace bacnet;
        if (!Accumulator_Name_Set(instance, name)) return fail(" name");
        if (!Accumulator_Present_Value_Set(instance, value)) return fail(" present value");
        if (!Accumulator_Units_Set(instance, reg.getUnit().getCode())) return fail(" units");
        // Set once here; later updates go through Write, which changes Present_Value alone.
        if (!Accumulator_Max_Pres_Value_Set(instance, kAccumulatorMaxPresValue))
            return fail(" max present value");
        return true;
    }
    static bool Write(std::uint32_t instance, Value value) {
        return bacnet::Accumulator_Present_Value_Set(instance, value);
    }
};

// The one text type. Convert is used for both the creation and the updates, so the length limit is
// the same in both; a text that is too long is refused whole, never cut.
struct CsvModule {
    using Value = bacnet::BACNET_CHARACTER_STRING;
    static constexpr bool kBinary = false;
    static constexpr std::uint16_t kType = bacnet::OBJECT_CHARACTERSTRING_VALUE;
    static constexpr const char* kTag = "CSV";
    static constexpr const char* kClassName = "BacnetCsvObj";
    static constexpr const char* kConvertText =
        " register value to a BACnet character string for CSV creation";
    GW_REGOBJ_MODULE_FUNCTIONS(CharacterString_Value);
    static std::optional<std::string> RawInitial(const BacnetRegModel& reg, const foundation::AbsLogger&) {
        const auto* text = std::get_if<std::string>(&reg.getValue().getValue());
        // Both the register's declared kind and the alternative really stored must be a string;
        // otherwise Create stops with an error line.
        if (!reg.getValue().isString() || text == nullptr) {
            return std::nullopt;
        }
        return *text;
    }
    // Character set 0; the library's strings hold less than their capacity.
    static std::optional<Value> Convert(const std::string& raw) {
        // Counts bytes, not characters, so a text with multi-byte characters reaches the limit
        // with fewer of them.
        if (raw.size() >= kCharacterStringCapacity) {
            return std::nullopt;
        }
        return Value{0, raw};
    }
    static std::optional<Value> FromBridge(const RegisterDbValue& value, const char*& failure) {
        const std::string* text = std::get_if<std::string>(&value);
        if (text == nullptr) {
            failure = " bridge new value is not a string";
            return std::nullopt;
        }
        auto converted = Convert(*text);
        if (!converted) {
            failure = " bridge new value doesn't fit in a BACnet character string";
        }
        return converted;
    }
    static bool Configure(std::uint32_t instance, const char* name, const Value& value, const BacnetRegModel&,
                          const SetterFailure& fail) {
        if (!bacnet::CharacterString_Value_Name_Set(instance, name)) return fail(" name");
        if (!bacnet::CharacterString_Value_Present_Value_Set(instance, &value)) return fail(" present value");
        return true;
    }
    // The library takes the string by address, which is why Value is passed by reference here and
    // by value in the numeric modules.
    static bool Write(std::uint32_t instance, const Value& value) {
        return bacnet::CharacterString_Value_Present_Value_Set(instance, &value);
    }
};

// The register's latest value at the lowest priority and as Relinquish_Default: a client that
// relinquishes its priority, or every priority, sees that value and sends it, never an older one.
template <class M>
bool keepWrittenValue(const AbsBacnetRegObj& o, typename M::Value value,
                      const foundation::AbsLogger& logger) {
    // The caller must hold the guard of the object's device. Client slots stay as they are: with
    // 5.0 at priority 8 and a new value 9.0, the object goes on showing 5.0, and shows 9.0 once
    // priority 8 is relinquished.
    if (!M::PresentValueSet(o.instance(), value, kBridgePriority)) {
        logger.error() << "Failed to set " << M::kTag << " object instance " << o.instance()
                       << M::kPresentValueText << " for BACnet device index " << o.stackDeviceIndex();
        return false;
    }
    // Reached after slot 16 has taken the value. It matters when a client relinquishes slot 16
    // too: the object then falls back to this default, which must not be an older value.
    if (!M::RelinquishDefaultSet(o.instance(), value)) {
        logger.error() << "Failed to set " << M::kTag << " object instance " << o.instance()
                       << " relinquish-default for BACnet device index " << o.stackDeviceIndex();
        return false;
    }
    return true;
}

// The bridge value at the lowest priority and as Relinquish_Default, and every client priority above
// it relinquished, highest number first, so that the stored value is what the object shows.
template <class M>
bool setBridgeValue(const AbsBacnetRegObj& o, typename M::Value value, const foundation::AbsLogger& logger) {
    // The new value must be in place before any slot is cleared; otherwise clearing the last
    // client slot would expose the previous bridge value for a moment.
    if (!keepWrittenValue<M>(o, value, logger)) {
        return false;
    }
    // Going from 15 down to 1 changes the shown value once. With 1.0 at priority 3, 5.0 at 8 and a
    // bridge value of 9.0, clearing 8 leaves 1.0 showing and clearing 3 brings 9.0; the other
    // direction would show 5.0 in between. The unsigned counter ends at 0 and does not wrap.
    for (unsigned p = kBridgePriority - 1; p >= 1; --p) {
        // Empty slots are passed over, so a relinquish is sent to the library just for those that
        // hold a command.
        if (p == kReservedPriority || M::PriorityArrayNull(o.instance(), p)) {
            continue;
        }
        logger.trace() << "Relinquishing " << M::kTag << " object instance " << o.instance() << " priority "
                       << p << " for BACnet device index " << o.stackDeviceIndex();
        // A failure ends the loop: slots with higher numbers are cleared by then, those with lower
        // numbers keep their commands and may still decide the shown value.
        if (!M::Relinquish(o.instance(), p)) {
            logger.error() << "Failed to relinquish " << M::kTag << " object instance " << o.instance()
                           << " priority " << p << " for BACnet device index " << o.stackDeviceIndex();
            return false;
        }
    }
    return true;
}

}  // namespace regobj

// The base class receives the removal of the library object as a closure. It holds copies of the
// device index and instance, but references to the manager and the logger, so both must outlive
// the object.
template <class Derived, class Module>
BacnetRegObj<Derived, Module>::BacnetRegObj(const DevEuiBytes& devEui, std::int64_t registerId,
                                            std::uint16_t stackDeviceIndex, std::uint32_t instance,
                                            std::string name, BacnetManager& manager,
                                            const foundation::AbsLogger& logger)
    : AbsBacnetRegObj(
          devEui, registerId, stackDeviceIndex, Module::kType, instance, std::move(name), logger,
          [&manager, stackDeviceIndex, instance, &logger] {
              // The delete function knows the instance number alone, and the same number may exist
              // in several devices, so the guard must select the right one first. Without it
              // nothing is deleted.
              DeviceIndexGuard guard(manager, stackDeviceIndex);
              if (!guard) {
                  return false;
              }
              // A failed delete returns before the subscriptions are cleared, so an object that is
              // still there keeps its subscribers.
              if (!Module::DeleteFn(instance)) {
                  logger.error() << "Failed to delete " << Module::kTag << " object instance " << instance
                                 << " for BACnet device index " << stackDeviceIndex;
                  return false;
              }
              // Subscriptions follow the object: one made later with its number starts
              // without them.
              bacnet::handler_cov_object_clear(stackDeviceIndex, bacnet::ObjectId{Module::kType, instance});
              return true;
          }) {}

// Returns a finished object or null with an error line logged here or by what it calls. The checks
// go from cheap to lasting: the value is read and converted first, then the device is selected,
// then the library object is made, configured and tied to its register.
template <class Derived, class Module>
std::unique_ptr<Derived> BacnetRegObj<Derived, Module>::Create(
    const DevEuiBytes& devEui, std::int64_t registerId, std::uint16_t stackDeviceIndex,
    std::uint32_t instance, const bridge::model::BacnetRegModel& reg, std::string name,
    BacnetManager& manager, const foundation::AbsLogger& logger) {
    // Declared before the guard, so on a failed return the guard ends first and the object is
    // destroyed after it; the removal closure takes a guard of its own.
    std::unique_ptr<Derived> object(
        new Derived(devEui, registerId, stackDeviceIndex, instance, std::move(name), manager, logger));
    const auto raw = Module::RawInitial(reg, logger);
    if (!raw) {
        logger.error() << "Failed to get " << reg.getName() << " register value for " << Module::kTag
                       << " creation";
        return nullptr;
    }
    const auto value = Module::Convert(*raw);
    if (!value) {
        logger.error() << "Failed to convert " << reg.getName() << Module::kConvertText;
        return nullptr;
    }
    DeviceIndexGuard guard(manager, stackDeviceIndex);
    if (!guard) {
        return nullptr;
    }
    // The number is taken by another object. Leaving here keeps this one unmarked and the existing
    // object's name, value and context untouched.
    if (Module::Valid(instance)) {
        logger.error() << Module::kTag << " object instance " << instance
                       << " already exists for BACnet device index " << stackDeviceIndex;
        return nullptr;
    }
    // Success is judged against the no-instance number, not against the number asked for.
    if (Module::CreateFn(instance) == regobj::kNoInstance) {
        logger.error() << "Failed to create " << Module::kTag << " object instance " << instance
                       << " for BACnet device index " << stackDeviceIndex;
        return nullptr;
    }
    // Marked as soon as the library object exists and not earlier: the returns above drop an
    // unmarked object, while a failing Configure below drops a marked one.
    object->markCreated();
    // Logs and returns false in one step, so a module can end Configure with it. It captures
    // locals by reference and must not be kept beyond this call.
    const regobj::SetterFailure fail = [&](const char* text) {
        logger.error() << "Failed to set " << Module::kTag << " object instance " << instance << text
                       << " for BACnet device index " << stackDeviceIndex;
        return false;
    };
    if (!Module::Configure(instance, object->name().c_str(), *value, reg, fail)) {
        return nullptr;
    }
    // The write callbacks find the register through it.
    Module::ContextSet(instance, static_cast<AbsBacnetRegObj*>(object.get()));
    return object;
}

// Brings a value read from the store into the library object. False means a value of the wrong
// type or range, a device that could not be selected, or a library call that failed; in the first
// two cases the object is unchanged.
template <class Derived, class Module>
bool BacnetRegObj<Derived, Module>::updateFromBridge(const bridge::model::RegisterDbValue& value,
                                                     BacnetManager& manager) {
    const char* failure = "";
    // Done before the guard is taken, so an unusable value costs no device switch.
    const auto converted = Module::FromBridge(value, failure);
    if (!converted) {
        logger().error() << Module::kTag << " " << stackDeviceIndex() << ":" << instance() << failure;
        return false;
    }
    if constexpr (Module::kBinary) {
        logger().debug() << Module::kTag << " object instance " << instance() << " new value is "
                         << (*converted == bacnet::BINARY_ACTIVE ? "ACTIVE" : "INACTIVE");
    }
    DeviceIndexGuard guard(manager, stackDeviceIndex());
    if (!guard) {
        return false;
    }
    // Chosen at compile time by the presence of Relinquish. AO, BO and BV go to the derived class,
    // which also clears the clients' priorities; AI, AV, BI, the accumulator and CSV overwrite the
    // value.
    if constexpr (requires { Module::Relinquish; }) {
        return static_cast<Derived*>(this)->setBridgeValue(*converted);
    } else {
        return Module::Write(instance(), *converted);
    }
}

// The counterpart of updateFromBridge for a value that a client wrote: it refreshes slot 16 and
// Relinquish_Default but leaves the client's own priority in force.
template <class Derived, class Module>
bool BacnetRegObj<Derived, Module>::keepWrittenValue(const bridge::model::RegisterDbValue& value,
                                                     BacnetManager& manager) {
    // Types without a Relinquish_Default function have no fallback value to keep up to date, so
    // they report success without converting the value or selecting the device.
    if constexpr (requires { Module::RelinquishDefaultSet; }) {
        const char* failure = "";
        const auto converted = Module::FromBridge(value, failure);
        if (!converted) {
            logger().error() << Module::kTag << " " << stackDeviceIndex() << ":" << instance() << failure;
            return false;
        }
        DeviceIndexGuard guard(manager, stackDeviceIndex());
        if (!guard) {
            return false;
        }
        return regobj::keepWrittenValue<Module>(*this, *converted, logger());
    } else {
        (void)value;
        (void)manager;
        return true;
    }
}

template <class Derived, class Module>
const char* BacnetRegObj<Derived, Module>::ClassName() {
    return Module::kClassName;
}

// These three are called from updateFromBridge with the device guard held, and must be called that
// way, since they select no device themselves.
bool BacnetAoObj::setBridgeValue(float value) {
    return regobj::setBridgeValue<regobj::AoModule>(*this, value, logger());
}
bool BacnetBoObj::setBridgeValue(bacnet::BACNET_BINARY_PV value) {
    return regobj::setBridgeValue<regobj::BoModule>(*this, value, logger());
}
bool BacnetBvObj::setBridgeValue(bacnet::BACNET_BINARY_PV value) {
    return regobj::setBridgeValue<regobj::BvModule>(*this, value, logger());
}

// The template's members are defined in this source file alone, so other sources can link to them
// just for the pairs instantiated here. A new object type needs its own line, or its Create and
// updates stay undefined at link time.
template class BacnetRegObj<BacnetAiObj, regobj::AiModule>;
template class BacnetRegObj<BacnetAoObj, regobj::AoModule>;
template class BacnetRegObj<BacnetAvObj, regobj::AvModule>;
template class BacnetRegObj<BacnetBiObj, regobj::BiModule>;
template class BacnetRegObj<BacnetBoObj, regobj::BoModule>;
template class BacnetRegObj<BacnetBvObj, regobj::BvModule>;
template class BacnetRegObj<BacnetAccObj, regobj::AccModule>;
template class BacnetRegObj<BacnetCsvObj, regobj::CsvModule>;

}  // namespace qim::bacnetgate
