/*
 * Hides chosen properties of an object type by swapping two functions in its object table record.
 * install finds the record, lets prepare save the module's functions and build a filtered optional
 * list, then writes the replacements. From then on the library's calls arrive at readProperty and
 * propertyLists, which answer for the hidden properties and pass the rest to the saved functions.
 * Saving must come before the swap, as the forwarding depends on it.
 */
#include "apps/bacnet-gate/AbsObjPropHider.h"

#include <algorithm>

#include "bacnet/stack/text/Text.h"

namespace qim::bacnetgate {

namespace {
const std::vector<int> kBinaryTexts = {bacnet::PROP_ACTIVE_TEXT, bacnet::PROP_INACTIVE_TEXT};
}  // namespace

AbsObjPropHiderCore::AbsObjPropHiderCore(bacnet::BACNET_OBJECT_TYPE objectType,
                                         std::vector<int> hiddenProperties,
                                         const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("prop_hider", 0)),
      objectType_(objectType),
      hiddenProperties_(std::move(hiddenProperties)) {}

void AbsObjPropHiderCore::useLogger(const foundation::AbsLogger& parent) {
    logger_ = parent.createSubLogger("prop_hider", 0);
}

// Both functions are checked before anything is saved, so a non-null savedReadProperty_ means that
// preparation succeeded, which is what install tests. For a binary type, an optional list of 4,
// 46, 28, -1 (active text, inactive text, description, end) becomes 28, -1.
bool AbsObjPropHiderCore::prepare(const bacnet::object_functions_t& record) {
    const char* typeName = bacnet::bactext_object_type_name(objectType_);
    if (record.Object_Read_Property == nullptr || record.Object_RPM_List == nullptr) {
        logger_->error() << "Not installing property hider for object type " << typeName
                         << ": original read property or property lists function is null";
        return false;
    }
    const int* optional = nullptr;
    record.Object_RPM_List(nullptr, &optional, nullptr);
    filteredOptional_.clear();
    for (const int* p = optional; p != nullptr && *p != -1; ++p) {
        if (std::find(hiddenProperties_.begin(), hiddenProperties_.end(), *p) == hiddenProperties_.end()) {
            filteredOptional_.push_back(*p);
        }
    }
    // Library lists end with -1; the mark is added even when the module gave no list, so readers
    // still find an end.
    filteredOptional_.push_back(-1);
    savedReadProperty_ = record.Object_Read_Property;
    savedPropertyLists_ = record.Object_RPM_List;
    return true;
}

bool AbsObjPropHiderCore::install(bacnet::read_property_function replacementRead,
                                  bacnet::rpm_property_lists_function replacementLists) {
    const char* typeName = bacnet::bactext_object_type_name(objectType_);
    bacnet::object_functions_t* record = bacnet::Device_Objects_Find_Functions(objectType_);
    if (record == nullptr) {
        logger_->error() << "Failed to find object functions for object type " << typeName;
        return false;
    }
    // Again on a table that already holds the replacements: the module's own functions were saved the
    // first time and must not be replaced by the forwarders.
    if (savedReadProperty_ == nullptr && !prepare(*record)) {
        return false;
    }
    record->Object_Read_Property = replacementRead;
    record->Object_RPM_List = replacementLists;
    logger_->debug() << "Installed property hider for object type " << typeName << ", hiding "
                     << hiddenProperties_.size() << " properties";
    return true;
}

int AbsObjPropHiderCore::readProperty(bacnet::BACNET_READ_PROPERTY_DATA* rpdata) const {
    const int property = static_cast<int>(rpdata->object_property);
    if (std::find(hiddenProperties_.begin(), hiddenProperties_.end(), property) != hiddenProperties_.end()) {
        logger_->debug() << "Rejecting read of hidden property " << bacnet::bactext_property_name(property)
                         << " of " << bacnet::bactext_object_type_name(objectType_) << " "
                         << rpdata->object_instance;
        // The caller builds its error reply from these two fields, so they are filled in before
        // the -1 is returned.
        rpdata->error_class = bacnet::ERROR_CLASS_PROPERTY;
        rpdata->error_code = bacnet::ERROR_CODE_UNKNOWN_PROPERTY;
        return -1;
    }
    return savedReadProperty_(rpdata);
}

// The module's optional list goes into a local and is dropped, while the other two pass through
// unchanged. The pointer handed out stays valid because the filtered list is not rebuilt after a
// successful prepare.
void AbsObjPropHiderCore::propertyLists(const int** required, const int** optional,
                                        const int** proprietary) const {
    const int* moduleOptional = nullptr;
    savedPropertyLists_(required, &moduleOptional, proprietary);
    if (optional != nullptr) {
        *optional = filteredOptional_.data();
    }
}

// Each binary type needs its own class, because the static instance and the pair of plain
// functions exist once per template argument.
BiPropHider::BiPropHider(const foundation::AbsLogger& parent)
    : AbsObjPropHider(bacnet::OBJECT_BINARY_INPUT, kBinaryTexts, parent) {}
BoPropHider::BoPropHider(const foundation::AbsLogger& parent)
    : AbsObjPropHider(bacnet::OBJECT_BINARY_OUTPUT, kBinaryTexts, parent) {}
BvPropHider::BvPropHider(const foundation::AbsLogger& parent)
    : AbsObjPropHider(bacnet::OBJECT_BINARY_VALUE, kBinaryTexts, parent) {}

}  // namespace qim::bacnetgate
