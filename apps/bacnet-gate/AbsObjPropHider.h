#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "bacnet/stack/object/ObjectTable.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bacnetgate {

// Takes properties away from one object type without touching its module: replaces the type's
// Read_Property and property-lists functions in the active object table by forwarders that answer a
// hidden property with unknown-property and leave it out of the optional list. The table has one record
// per type, so the hiding holds in every routed device. Writes are not affected.
class AbsObjPropHiderCore {
public:
    AbsObjPropHiderCore(bacnet::BACNET_OBJECT_TYPE objectType, std::vector<int> hiddenProperties,
                        const foundation::AbsLogger& parent);
    virtual ~AbsObjPropHiderCore() = default;
    AbsObjPropHiderCore(const AbsObjPropHiderCore&) = delete;
    AbsObjPropHiderCore& operator=(const AbsObjPropHiderCore&) = delete;

    // Puts the two replacements into the type's record; the module's own functions and the filtered
    // optional list are kept from the first installation. False (ERROR line) when the type has no
    // record or its record lacks one of the two functions: the record is then left as it was. Called
    // with the stack mutex held.
    bool install(bacnet::read_property_function replacementRead,
                 bacnet::rpm_property_lists_function replacementLists);

    // The hider outlives the object service whose logger it was made with: each installation gives it
    // the installing service's logger.
    void useLogger(const foundation::AbsLogger& parent);

    int readProperty(bacnet::BACNET_READ_PROPERTY_DATA* rpdata) const;
    void propertyLists(const int** required, const int** optional, const int** proprietary) const;

    bacnet::BACNET_OBJECT_TYPE objectType() const { return objectType_; }

private:
    bool prepare(const bacnet::object_functions_t& record);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    bacnet::BACNET_OBJECT_TYPE objectType_;
    bacnet::read_property_function savedReadProperty_ = nullptr;
    bacnet::rpm_property_lists_function savedPropertyLists_ = nullptr;
    std::vector<int> hiddenProperties_;
    std::vector<int> filteredOptional_;
};

// The object table holds plain functions: each concrete hider T gets its own pair of them, which
// forward to the one T of the process. T is made at its first installation and lives as long as the
// process, since the library keeps calling it.
template <class T>
class AbsObjPropHider : public AbsObjPropHiderCore {
public:
    using AbsObjPropHiderCore::AbsObjPropHiderCore;

    // Makes T (with the given logger) at the first call, then installs it; the stack mutex is held.
    static bool Install(const foundation::AbsLogger& parent) {
        if (!instance_) {
            instance_ = new T(parent);  // never deleted: the object table points at it for good
        } else {
            instance_->useLogger(parent);
        }
        return instance_->install(&ReadProperty, &PropertyLists);
    }
    static T* Instance() { return instance_; }

private:
    static int ReadProperty(bacnet::BACNET_READ_PROPERTY_DATA* rpdata) {
        return instance_->readProperty(rpdata);
    }
    static void PropertyLists(const int** required, const int** optional, const int** proprietary) {
        instance_->propertyLists(required, optional, proprietary);
    }

    static inline T* instance_ = nullptr;
};

// Active_Text and Inactive_Text of the binary types.
class BiPropHider : public AbsObjPropHider<BiPropHider> {
public:
    explicit BiPropHider(const foundation::AbsLogger& parent);
};
class BoPropHider : public AbsObjPropHider<BoPropHider> {
public:
    explicit BoPropHider(const foundation::AbsLogger& parent);
};
class BvPropHider : public AbsObjPropHider<BvPropHider> {
public:
    explicit BvPropHider(const foundation::AbsLogger& parent);
};

}  // namespace qim::bacnetgate
