/*
 * Routes property reads, writes and object queries to the handlers of each object type, through a
 * table of function pointers held in the StackContext. A request finds its record by type, has its
 * instance checked, and is then either answered here, for what is common to the types, or passed
 * to the type's own handler. The handlers in turn use the rp_ helpers to encode a reply and the
 * wp_ helpers to decode and check a written value. A table ends at the first record whose type is
 * not below MAX_OBJECT_TYPE, and most of its function pointers are tested before use because a
 * type may leave them null.
 */
#include "bacnet/stack/object/ObjectTable.h"

#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/object/Device.h"

namespace bacnet {

namespace {

const int kEmptyList[] = {-1};

// Properties every object has that Property_List leaves out, as the standard says.
bool notInPropertyList(int p) {
    return p == PROP_OBJECT_IDENTIFIER || p == PROP_OBJECT_NAME || p == PROP_OBJECT_TYPE ||
           p == PROP_PROPERTY_LIST;
}

}  // namespace

// The table set by Device_Object_Table_Set, or the built-in one while none is set.
object_functions_t* Device_Object_Table() {
    auto& c = StackContext::Instance();
    return c.objectTable ? c.objectTable : c.builtInTable.data();
}

// Keeps the pointer, not a copy: the table must outlive its use and carry its end record, or the
// loops here run past it. Null returns to the built-in table.
void Device_Object_Table_Set(object_functions_t* table) { StackContext::Instance().objectTable = table; }

// If a type appears twice, the first record wins.
object_functions_t* Device_Objects_Find_Functions(BACNET_OBJECT_TYPE object_type) {
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (f->Object_Type == object_type) {
            return f;
        }
    }
    return nullptr;
}

// Counts a type even if it cannot turn an index into an instance, whereas Device_Object_List
// leaves such a type out.
unsigned Device_Object_List_Count() {
    unsigned count = 0;
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (f->Object_Count) {
            count += f->Object_Count();
        }
    }
    return count;
}

bool Device_Object_List_Identifier(unsigned array_index, BACNET_OBJECT_TYPE* object_type,
                                   uint32_t* instance) {
    // array_index is 1-based, as in the Object_List property.
    if (array_index == 0) {
        return false;
    }
    unsigned skipped = 0;
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (!f->Object_Count) {
            continue;
        }
        const unsigned n = f->Object_Count();
        // This record covers positions skipped + 1 to skipped + n. With counts of 1, 3 and 2,
        // position 3 passes the first record, falls in the second (3 <= 1 + 3) and becomes its
        // index 3 - 1 - 1 = 1. A record with a count of 0 matches nothing.
        if (array_index <= skipped + n) {
            // The position is counted but has no instance to report, so the lookup fails instead
            // of giving the next object this number.
            if (!f->Object_Index_To_Instance) {
                return false;
            }
            if (object_type) *object_type = f->Object_Type;
            if (instance) *instance = f->Object_Index_To_Instance(array_index - skipped - 1);
            return true;
        }
        skipped += n;
    }
    return false;
}

// Objects come in table order, and within a type in the order of their index.
std::vector<ObjectId> Device_Object_List() {
    std::vector<ObjectId> list;
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (!f->Object_Count || !f->Object_Index_To_Instance) {
            continue;
        }
        const unsigned n = f->Object_Count();
        for (unsigned i = 0; i < n; ++i) {
            list.push_back(ObjectId{f->Object_Type, f->Object_Index_To_Instance(i)});
        }
    }
    return list;
}

// A type without a validity check has no valid instances here.
bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE object_type, uint32_t object_instance) {
    auto* f = Device_Objects_Find_Functions(object_type);
    return f && f->Object_Valid_Instance && f->Object_Valid_Instance(object_instance);
}

bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                             BACNET_CHARACTER_STRING* object_name) {
    auto* f = Device_Objects_Find_Functions(object_type);
    return f && f->Object_Name && f->Object_Name(object_instance, object_name);
}

// Takes no instance, so a handler whose lists vary has to choose by its own state, as the Network
// Port does with the current device's port. A type not in the table gets three empty lists.
PropertyLists Device_Objects_Property_List(BACNET_OBJECT_TYPE object_type) {
    PropertyLists lists;
    if (auto* f = Device_Objects_Find_Functions(object_type); f && f->Object_RPM_List) {
        f->Object_RPM_List(&lists.required, &lists.optional, &lists.proprietary);
    }
    // Callers can then walk the lists without testing for null.
    if (!lists.required) lists.required = kEmptyList;
    if (!lists.optional) lists.optional = kEmptyList;
    if (!lists.proprietary) lists.proprietary = kEmptyList;
    return lists;
}

// A null list has no members, and a negative property is not found, since the walk stops at the
// first negative entry.
bool property_list_member(const int* list, int property) {
    for (; list && *list >= 0; ++list) {
        if (*list == property) {
            return true;
        }
    }
    return false;
}

// Leaves out the terminator: {28, 423, -1} counts 2, and null counts 0.
unsigned property_list_count(const int* list) {
    unsigned n = 0;
    for (; list && list[n] >= 0; ++n) {
    }
    return n;
}

Writer rp_writer(BACNET_READ_PROPERTY_DATA* rpdata) {
    // On entry application_data_len is the room for the reply. A negative one gives an empty
    // buffer instead of wrapping to a huge size_t.
    const int cap = rpdata->application_data_len > 0 ? rpdata->application_data_len : 0;
    return Writer(std::span<uint8_t>(rpdata->application_data, static_cast<size_t>(cap)));
}

// Handlers end with this call and do not test their encodings themselves; a value that did not fit
// is noticed here.
int rp_finish(BACNET_READ_PROPERTY_DATA* rpdata, const Writer& w) {
    if (!w.ok()) {
        // The value does not fit the reply, and this node never segments.
        rpdata->error_class = ERROR_CLASS_SERVICES;
        rpdata->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
        return BACNET_STATUS_ABORT;
    }
    return static_cast<int>(w.size());
}

// Returns the status so that a handler can refuse in a single return statement.
int rp_error(BACNET_READ_PROPERTY_DATA* rpdata, BACNET_ERROR_CLASS error_class,
             BACNET_ERROR_CODE error_code) {
    rpdata->error_class = error_class;
    rpdata->error_code = error_code;
    return BACNET_STATUS_ERROR;
}

// Index 0 gives the number of elements, BACNET_ARRAY_ALL the elements one after another, and 1 to
// count a single one. element receives the 1-based index, so a callback reading a C++ array
// subtracts 1.
int rp_encode_array(BACNET_READ_PROPERTY_DATA* rpdata, unsigned count,
                    const std::function<void(Writer& w, unsigned index)>& element) {
    Writer w = rp_writer(rpdata);
    if (rpdata->array_index == 0) {
        encodeAppUnsigned(w, count);
    } else if (rpdata->array_index == BACNET_ARRAY_ALL) {
        // Stops once the buffer is full; rp_finish then turns the partial reply into an abort.
        for (unsigned i = 1; i <= count && w.ok(); ++i) {
            element(w, i);
        }
    } else if (rpdata->array_index <= count) {
        element(w, rpdata->array_index);
    } else {
        return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
    }
    return rp_finish(rpdata, w);
}

std::optional<BacnetValue> wp_value(const BACNET_WRITE_PROPERTY_DATA* wp_data) {
    // The upper bound is the size of the array inside the structure, so the reader cannot be given
    // more bytes than it holds.
    if (!wp_data || wp_data->application_data_len <= 0 ||
        wp_data->application_data_len > static_cast<int>(sizeof wp_data->application_data)) {
        return std::nullopt;
    }
    Reader r(std::span<const uint8_t>(wp_data->application_data,
                                      static_cast<size_t>(wp_data->application_data_len)));
    auto v = decodeAppValue(r);
    // Bytes left over after the first value make the whole write invalid.
    if (!v || !r.atEnd()) {
        return std::nullopt;
    }
    return v;
}

bool wp_error(BACNET_WRITE_PROPERTY_DATA* wp_data, BACNET_ERROR_CLASS error_class,
              BACNET_ERROR_CODE error_code) {
    wp_data->error_class = error_class;
    wp_data->error_code = error_code;
    return false;
}

// The result points into value and is valid only as long as that is. Null means refused.
const std::string* wp_text(BACNET_WRITE_PROPERTY_DATA* wp_data, const std::optional<BacnetValue>& value,
                           const WpTextRules& rules) {
    const auto* s = wp_expect<CharacterString>(wp_data, value);
    if (!s) {
        return nullptr;
    }
    if (s->encoding != CHARACTER_UTF8 ||
        (rules.strict && (!utf8Valid(s->value) || s->value.find('\0') != std::string::npos))) {
        wp_error(wp_data, ERROR_CLASS_PROPERTY, rules.bad_charset);
        return nullptr;
    }
    // Counts bytes, not characters: ten two-byte UTF-8 characters need a max_len of at least 20.
    if (s->value.size() > rules.max_len) {
        wp_error(wp_data, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        return nullptr;
    }
    return &s->value;
}

// Both bounds are inclusive: with 1 and 127, the values 0 and 128 are out of range.
std::optional<uint64_t> wp_unsigned(BACNET_WRITE_PROPERTY_DATA* wp_data,
                                    const std::optional<BacnetValue>& value, uint64_t low, uint64_t high) {
    const auto* v = wp_expect<uint64_t>(wp_data, value);
    if (!v) {
        return std::nullopt;
    }
    if (*v < low || *v > high) {
        wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return std::nullopt;
    }
    return *v;
}

// Asks the active table's handlers for each name and compares bytes, so names differing only in
// case are different.
bool Device_Object_Name_Taken(const std::string& name, BACNET_OBJECT_TYPE object_type, uint32_t instance) {
    for (auto* f = Device_Object_Table(); f->Object_Type < MAX_OBJECT_TYPE; ++f) {
        if (!f->Object_Count || !f->Object_Index_To_Instance || !f->Object_Name) {
            continue;
        }
        const unsigned n = f->Object_Count();
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t other = f->Object_Index_To_Instance(i);
            // The object being named is passed over, or writing its present name again would count
            // as a duplicate.
            if (f->Object_Type == object_type && other == instance) {
                continue;
            }
            BACNET_CHARACTER_STRING s;
            if (f->Object_Name(other, &s) && s.value == name) {
                return true;
            }
        }
    }
    return false;
}

bool Device_Object_Name_Check(BACNET_WRITE_PROPERTY_DATA* wp_data, const BacnetValue& value) {
    const auto* s = std::get_if<CharacterString>(&value);
    if (!s) {
        return wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    // An empty name is refused along with other encodings.
    bool printable = s->encoding == CHARACTER_UTF8 && !s->value.empty();
    for (char c : s->value) {
        // Allows printable ASCII only. Bytes of a multi-byte UTF-8 character fail whether char is
        // signed (negative, below 32) or unsigned (above 126).
        printable = printable && c >= 32 && c <= 126;
    }
    if (!printable) {
        return wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    // Comes last because it asks for the names of the objects in the table, which is wasted on a
    // name already refused.
    if (Device_Object_Name_Taken(s->value, wp_data->object_type, wp_data->object_instance)) {
        return wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_NAME);
    }
    return true;
}

// The object must exist before anything else is looked at. An object name is then checked here for
// every type, so the handlers need not look for duplicates; other properties go straight to the
// handler.
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data) {
    if (!wp_data) {
        return false;
    }
    auto* f = Device_Objects_Find_Functions(wp_data->object_type);
    if (!f || !f->Object_Valid_Instance || !f->Object_Valid_Instance(wp_data->object_instance)) {
        return wp_error(wp_data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    const PropertyLists lists = Device_Objects_Property_List(wp_data->object_type);
    const int p = static_cast<int>(wp_data->object_property);
    // Used just for types without a write handler, to tell a read-only property from one the type
    // does not have.
    const bool listed = property_list_member(lists.required, p) || property_list_member(lists.optional, p) ||
                        property_list_member(lists.proprietary, p);
    if (wp_data->object_property == PROP_OBJECT_NAME) {
        if (wp_data->array_index != BACNET_ARRAY_ALL) {
            return wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        }
        auto value = wp_value(wp_data);
        if (!value) {
            // Data that is not one whole value is out of range, while a whole value that is not
            // text gets invalid-data-type from the name check.
            return wp_error(wp_data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        if (!Device_Object_Name_Check(wp_data, *value)) {
            return false;
        }
    }
    if (f->Object_Write_Property) {
        return f->Object_Write_Property(wp_data);
    }
    return wp_error(
        wp_data, ERROR_CLASS_PROPERTY,
        listed || p == PROP_PROPERTY_LIST ? ERROR_CODE_WRITE_ACCESS_DENIED : ERROR_CODE_UNKNOWN_PROPERTY);
}

// A null buffer is accepted if its length says there is no room. Object identifier, type and
// property list are answered here, so a type's handler does not see requests for them.
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata) {
    if (!rpdata || (!rpdata->application_data && rpdata->application_data_len > 0)) {
        return BACNET_STATUS_ERROR;
    }
    auto* f = Device_Objects_Find_Functions(rpdata->object_type);
    if (!f || !f->Object_Valid_Instance || !f->Object_Valid_Instance(rpdata->object_instance)) {
        return rp_error(rpdata, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    const bool scalar = rpdata->array_index == BACNET_ARRAY_ALL;
    switch (rpdata->object_property) {
        case PROP_OBJECT_IDENTIFIER: {
            if (!scalar) return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
            Writer w = rp_writer(rpdata);
            // Each device reports its own instance, whatever instance the request named.
            const uint32_t instance = rpdata->object_type == OBJECT_DEVICE ? Device_Object_Instance_Number()
                                                                           : rpdata->object_instance;
            encodeAppObjectId(w, rpdata->object_type, instance);
            return rp_finish(rpdata, w);
        }
        case PROP_OBJECT_TYPE: {
            if (!scalar) return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
            Writer w = rp_writer(rpdata);
            encodeAppEnumerated(w, rpdata->object_type);
            return rp_finish(rpdata, w);
        }
        case PROP_PROPERTY_LIST: {
            const PropertyLists lists = Device_Objects_Property_List(rpdata->object_type);
            std::vector<int> props;
            // Required, optional, then proprietary: this order fixes the array index of each
            // property. The loop reads *list directly, relying on null lists having been replaced
            // by empty ones.
            for (const int* list : {lists.required, lists.optional, lists.proprietary}) {
                for (; *list >= 0; ++list) {
                    if (!notInPropertyList(*list)) {
                        props.push_back(*list);
                    }
                }
            }
            // Capturing props by reference is sound because the callback runs before
            // rp_encode_array returns.
            return rp_encode_array(rpdata, static_cast<unsigned>(props.size()), [&](Writer& w, unsigned i) {
                encodeAppEnumerated(w, static_cast<uint32_t>(props[i - 1]));
            });
        }
        default:
            break;
    }
    if (!f->Object_Read_Property) {
        return rp_error(rpdata, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return f->Object_Read_Property(rpdata);
}

}  // namespace bacnet
