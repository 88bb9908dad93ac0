/*
 * Keeps the BACnet analog, binary, accumulator and character-string objects of each routed device
 * and answers property reads and writes on them. One template holds the logic, and a traits struct
 * per object type switches parts of it on or off at compile time; macros at the end expand to the
 * public functions, which forward to it. Calls act on the current routed device, so the right
 * index must be selected first. A client's write is checked, stored, run through the
 * change-of-value rule and then offered to the program's callback, which can have it undone. Lists
 * and callbacks are static state with no locking here.
 */
#include "bacnet/stack/object/ValueObjects.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"

namespace bacnet {

namespace {

// Returned by indexToInstance for an index past the end. It lies above BACNET_MAX_INSTANCE, and
// create refuses such instances, so it cannot be mistaken for a stored object.
constexpr uint32_t kNoIndex = 4294967295u;

// A name or description: the caller's text by reference, or a copy owned after a client's write.
class TextHolder {
public:
    // The owned copy wins over the borrowed pointer. The result is null when neither is set, and
    // it stays usable only until the next borrow or own, or until the object goes away.
    const char* get() const { return owned_ ? owned_->c_str() : borrowed_; }
    // The text is not copied, so the caller must keep it alive and in place for as long as the
    // object may be read. Null clears the text.
    void borrow(const char* text) {
        owned_.reset();
        borrowed_ = text;
    }
    void own(std::string text) {
        owned_ = std::make_unique<std::string>(std::move(text));
        borrowed_ = nullptr;
    }

private:
    const char* borrowed_ = nullptr;
    // Held through a pointer so that the string stays at its address when the object list grows or
    // shifts and moves its records.
    std::unique_ptr<std::string> owned_;
};

// Decides how a written value is decoded, which range check applies and how a change of value is
// judged.
enum class Kind { Analog, Binary, Unsigned, Text };
// When a client may write Present_Value.
enum class PvWrite { Always, WhileEnabledOrOutOfService, OnlyOutOfService };

// One record layout serves all the object types, so a given type leaves some fields at their
// defaults; its property lists keep those out of reach of clients. The owned texts make the record
// movable but not copyable.
template <class T>
struct ValueObject {
    // The sort key of the list. Changing it in place would break the binary search in find.
    uint32_t instance = 0;
    bool outOfService = false;
    bool overridden = false;
    // Stays set until covClear, so several changes in a row collapse into one pending report.
    bool changed = false;
    // Consulted only for types whose Present_Value rule is WhileEnabledOrOutOfService. It
    // restrains clients, not the program's own setters.
    bool writeEnabled = false;
    uint8_t reliability = 0;
    uint8_t eventState = 0;
    TextHolder name;
    TextHolder description;
    void* context = nullptr;
    T value{};         // the present value of the types without a priority array (stored form)
    T lastReported{};  // the present value when a change of value was last noted
    // Indexed by priority minus one. The content of a slot counts only while its bit in slotSet is
    // set.
    std::array<T, 16> slots{};
    uint16_t slotSet = 0;  // bit p-1: priority p holds a value
    T relinquishDefault{};
    float covIncrement = 1.0f;
    // The defaults span the finite floats, so a type with limits still refuses an infinity before
    // the program has set any limits.
    float minPres = -FLT_MAX;
    float maxPres = FLT_MAX;
    // Checked only when a client writes Present_Value, because validValue lets every unsigned
    // number through.
    uint64_t maxPresUnsigned = UINT64_MAX;
    int32_t scale = 1;
    uint16_t units = 95;
    BACNET_POLARITY polarity = POLARITY_NORMAL;
    // Borrowed like a name set by the program: the pointer must outlive the object. Null reads as
    // an empty text.
    const char* activeText = "Active";
    const char* inactiveText = "Inactive";
    T saved{};  // the CharacterString Value's present value kept while out of service
};

// The generic module: one sorted object list per routed device, operations on the current device's.
template <class Traits>
class Module {
public:
    using Value = typename Traits::Value;
    using Object = ValueObject<Value>;
    using Callback = WriteOutcome (*)(uint32_t, Value, Value);

    // Clears the lists of all devices and also forgets the callback, which cleanup leaves in
    // place.
    static void reset() {
        for (auto& l : lists_) l.reset();
        callback_ = nullptr;
    }
    static void init() {
        // Prepares an empty list for each device slot, not just the current one. Lists that exist
        // are kept, so calling it again loses no objects.
        for (auto& l : lists_) {
            if (!l) l = std::make_unique<std::vector<Object>>();
        }
    }
    static void cleanup() {
        for (auto& l : lists_) l.reset();
    }
    static unsigned count() {
        const auto* l = list();
        return l ? static_cast<unsigned>(l->size()) : 0;
    }
    // The index follows ascending instance order, so creating or deleting an object shifts the
    // indexes of those behind it. Do not keep an index across such calls.
    static uint32_t indexToInstance(unsigned index) {
        const auto* l = list();
        return l && index < l->size() ? (*l)[index].instance : kNoIndex;
    }
    static bool valid(uint32_t instance) { return find(instance) != nullptr; }
    // Binary search in the current device's list. The pointer refers into the vector, so a create
    // or remove on that device can leave it dangling; look the object up again after anything that
    // might do so.
    static Object* find(uint32_t instance) {
        auto* l = list();
        if (!l) return nullptr;
        auto it = std::lower_bound(l->begin(), l->end(), instance,
                                   [](const Object& o, uint32_t i) { return o.instance < i; });
        return it != l->end() && it->instance == instance ? &*it : nullptr;
    }

    // Returns the instance on success and BACNET_MAX_INSTANCE on failure. It makes the device's
    // list when init has not run, so an object can be created without it.
    static uint32_t create(uint32_t instance) {
        auto& slot = lists_[Get_Routed_Device_Object_Index()];
        if (!slot) slot = std::make_unique<std::vector<Object>>();
        auto& l = *slot;
        if (instance > BACNET_MAX_INSTANCE) {
            return BACNET_MAX_INSTANCE;
        }
        // The highest instance is a wildcard meaning that the caller leaves the choice to this
        // module; it is not stored itself.
        if (instance == BACNET_MAX_INSTANCE) {
            // The smallest free instance from 1.
            instance = 1;
            // Relies on the ascending order. With 1, 2 and 4 in use the candidate goes 1, 2, 3 and
            // the loop stops at 4, giving 3. An object 0 is neither equal to nor above the
            // candidate and is passed over.
            for (const auto& o : l) {
                if (o.instance == instance) {
                    ++instance;
                } else if (o.instance > instance) {
                    break;
                }
            }
            // Reached when the instances from 1 upwards are all taken: the candidate has run into
            // the wildcard, which may not be stored.
            if (instance >= BACNET_MAX_INSTANCE) return BACNET_MAX_INSTANCE;
        }
        // Gives both the duplicate check and the insertion point, so the list stays sorted without
        // a separate sort.
        auto it = std::lower_bound(l.begin(), l.end(), instance,
                                   [](const Object& o, uint32_t i) { return o.instance < i; });
        // Creating an existing instance counts as success and leaves the object's values as they
        // are; they are not reset to defaults.
        if (it != l.end() && it->instance == instance) {
            return instance;
        }
        Object o;
        o.instance = instance;
        Traits::defaults(o);
        // Inserting may move the other records, which ends the life of pointers obtained from find
        // earlier.
        l.insert(it, std::move(o));
        return instance;
    }
    static bool remove(uint32_t instance) {
        auto* l = list();
        Object* o = find(instance);
        if (!o) return false;
        // The records are contiguous, so the distance from the first one is the index to erase.
        // The list cannot be null here, since find has just succeeded on it.
        l->erase(l->begin() + (o - l->data()));
        return true;
    }

    // Uses the held name when there is one within the limit, otherwise builds one from the type's
    // format, such as ANALOG-INPUT-7 for instance 7. The length is measured on each call because a
    // borrowed text is still the caller's memory.
    static bool objectName(uint32_t instance, BACNET_CHARACTER_STRING* out) {
        const Object* o = find(instance);
        if (!o || !out) return false;
        const char* held = o->name.get();
        if (held && std::char_traits<char>::length(held) <= kValueObjectTextLimit) {
            *out = CharacterString{CHARACTER_UTF8, held};
        } else {
            // The longest prefix has 23 characters and a 32-bit number at most 10 digits, so 64
            // bytes are ample; a longer format added later would be cut off by snprintf, not
            // overrun.
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, Traits::kNameFormat, static_cast<unsigned long>(instance));
            *out = CharacterString{CHARACTER_UTF8, buffer};
        }
        return true;
    }
    // The member pointer picks name or description. Null is accepted and, for a name, brings back
    // the generated one. A text over the limit is refused and the earlier one stays.
    static bool textSet(TextHolder Object::*field, uint32_t instance, const char* text) {
        Object* o = find(instance);
        if (!o || (text && std::char_traits<char>::length(text) > kValueObjectTextLimit)) return false;
        (o->*field).borrow(text);
        return true;
    }

    // --- present value ---
    static Value presentOf(const Object& o) {
        if constexpr (Traits::kCommandable) {
            // Priority 1 is the highest, so the first set bit wins. With values at priorities 8
            // and 16, bits 7 and 15 are set and the loop returns slots[7].
            for (unsigned p = 0; p < 16; ++p) {
                if (o.slotSet & (1u << p)) return o.slots[p];
            }
            return o.relinquishDefault;
        } else if constexpr (Traits::kPolarityStored) {
            // The stored bit under the polarity gives the present value.
            return static_cast<Value>(unsigned(o.value) ^ unsigned(o.polarity));
        } else {
            return o.value;
        }
    }
    // A missing object gives the type's empty value, which looks the same as a real zero; call
    // valid first where the difference matters.
    static Value present(uint32_t instance) {
        const Object* o = find(instance);
        return o ? presentOf(*o) : Value{};
    }
    // Gives the priority from 1 to 16 whose slot presentOf uses, or 0 when no slot is set and the
    // relinquish default applies. Both scans must go in the same direction to agree.
    static unsigned activePriority(const Object& o) {
        for (unsigned p = 0; p < 16; ++p) {
            if (o.slotSet & (1u << p)) return p + 1;
        }
        return 0;
    }
    // Notes a change of value: the analog types by their increment, the others on any change.
    static void covRule(Object& o) {
        // Compares with the value last noted, not with the previous one, so slow drift adds up.
        // With an increment of 1.0 and 20.0 noted, 20.4 and 20.8 pass silently and 21.0 is noted.
        const Value now = presentOf(o);
        bool significant;
        if constexpr (Traits::kKind == Kind::Analog) {
            // An increment of 0 makes each call count as a change, even with an equal value. A NaN
            // makes the comparison false and is not noted.
            significant = std::fabs(now - o.lastReported) >= o.covIncrement;
        } else {
            significant = !(now == o.lastReported);
        }
        if (significant) {
            // The noted value and the flag move together; the handler gets no object from here, so
            // the flag is what tells which object changed.
            o.lastReported = now;
            o.changed = true;
            handler_cov_object_changed();
        }
    }
    // The range check shared by program setters and client writes. Binary accepts inactive and
    // active only, analog types with limits need the value within both bounds, and the unsigned
    // and text kinds pass here because their limits are checked in writePresentValue.
    static bool validValue(const Object& o, const Value& v) {
        if constexpr (Traits::kKind == Kind::Binary) {
            return v <= BINARY_ACTIVE;
        } else if constexpr (Traits::kKind == Kind::Analog) {
            return !Traits::kLimits || (v >= o.minPres && v <= o.maxPres);  // NaN fails
        } else {
            (void)o;
            (void)v;
            return true;
        }
    }
    // BACnet reserves priority 6 for the minimum on/off time algorithm, so it can be neither
    // commanded nor relinquished through this module.
    static bool commandablePriority(unsigned priority) {
        return priority >= 1 && priority <= 16 && priority != 6;
    }
    // Checks everything before touching the object, so a refused call changes nothing. Priority 8
    // fills slots[7] and sets bit 0x0080. The command is stored even when a higher priority is in
    // force, and takes effect once that one is relinquished.
    static bool commandSet(uint32_t instance, Value v, unsigned priority) {
        Object* o = find(instance);
        if (!o || !commandablePriority(priority) || !validValue(*o, v)) return false;
        o->slots[priority - 1] = v;
        o->slotSet |= static_cast<uint16_t>(1u << (priority - 1));
        covRule(*o);
        return true;
    }
    // Succeeds on a slot that is already empty. The present value then falls to the next set
    // priority or to the relinquish default, and covRule decides whether that is a change worth
    // noting.
    static bool relinquish(uint32_t instance, unsigned priority) {
        Object* o = find(instance);
        if (!o || !commandablePriority(priority)) return false;
        o->slots[priority - 1] = Value{};
        o->slotSet &= static_cast<uint16_t>(~(1u << (priority - 1)));
        covRule(*o);
        return true;
    }
    // False can mean that the slot holds a value, that the priority is out of range or that the
    // object is missing. Unlike the setters, it accepts priority 6.
    static bool priorityNull(uint32_t instance, unsigned priority) {
        const Object* o = find(instance);
        return o && priority >= 1 && priority <= 16 && !(o->slotSet & (1u << (priority - 1)));
    }
    static unsigned priorityOf(uint32_t instance) {
        const Object* o = find(instance);
        return o ? activePriority(*o) : 0;
    }
    static bool relinquishDefaultSet(uint32_t instance, Value v) {
        Object* o = find(instance);
        if (!o || !validValue(*o, v)) return false;
        o->relinquishDefault = v;
        // The default shows in the present value only while no slot is set, so covRule compares
        // the resulting value instead of assuming that it moved.
        covRule(*o);
        return true;
    }
    static Value relinquishDefault(uint32_t instance) {
        const Object* o = find(instance);
        return o ? o->relinquishDefault : Value{};
    }
    // For the types without a priority array. The argument is the present value as seen from
    // outside; the stored form is worked out here.
    static bool directSet(uint32_t instance, const Value& v) {
        Object* o = find(instance);
        if (!o || !validValue(*o, v)) return false;
        if constexpr (Traits::kPolarityStored) {
            // XOR undoes itself: active (1) under reverse polarity (1) is stored as 0, and
            // presentOf turns 0 back into 1.
            o->value = static_cast<Value>(unsigned(v) ^ unsigned(o->polarity));
        } else {
            o->value = v;
        }
        covRule(*o);
        return true;
    }

    // --- plain fields ---
    template <class F>
    static bool with(uint32_t instance, F&& f) {
        // Looks the object up and runs f on the live record, returning false when there is none.
        // Inside f the reference is valid only as long as the list is left alone.
        Object* o = find(instance);
        if (!o) return false;
        f(*o);
        return true;
    }
    static bool outOfService(uint32_t instance) {
        const Object* o = find(instance);
        return o && o->outOfService;
    }
    static void outOfServiceSet(uint32_t instance, bool value) {
        with(instance, [value](Object& o) { setOutOfService(o, value); });
    }
    static void setOutOfService(Object& o, bool value) {
        // Matters for text objects: a second true would overwrite the saved value with the one
        // written while out of service, and the original could no longer be restored.
        if (o.outOfService == value) return;
        if constexpr (Traits::kKind == Kind::Text) {
            // A value written while out of service is replaced by the one from before.
            if (value) {
                o.saved = o.value;
            } else {
                o.value = o.saved;
            }
        }
        o.outOfService = value;
        // Set directly instead of through covRule, because the status flags have changed even when
        // the present value has not.
        o.changed = true;
        handler_cov_object_changed();
    }
    // Only the step between zero and nonzero shows in the fault flag, so only that is reported:
    // going from 0 to 4 raises a change, going from 4 to 7 just stores the new code.
    static bool reliabilitySet(uint32_t instance, uint8_t reliability) {
        return with(instance, [reliability](Object& o) {
            if ((o.reliability != 0) != (reliability != 0)) {
                o.changed = true;
                handler_cov_object_changed();
            }
            o.reliability = reliability;
        });
    }
    // The pointer is kept for the program and not used here; ownership stays with whoever set it.
    // Null means no object or no context.
    static void* contextGet(uint32_t instance) {
        const Object* o = find(instance);
        return o ? o->context : nullptr;
    }
    static bool covTest(uint32_t instance) {
        const Object* o = find(instance);
        return o && o->changed;
    }
    // Clears the flag but leaves lastReported alone, so the next change is still measured from the
    // value that was noted.
    static void covClear(uint32_t instance) {
        with(instance, [](Object& o) { o.changed = false; });
    }
    // A binary value has to be wrapped as Enumerated so that it is encoded with BACnet's
    // enumerated type; the other kinds already are types that BacnetValue takes.
    static BacnetValue asBacnet(const Value& v) {
        if constexpr (Traits::kKind == Kind::Binary) {
            return Enumerated{v};
        } else {
            return BacnetValue(v);
        }
    }
    // The positions are fixed by BACnet's status flags: 1 is fault, 2 overridden, 3 out of
    // service. Position 0, in-alarm, is not touched here.
    static BitString statusFlags(const Object& o) {
        BitString flags(4);
        flags.set(1, o.reliability != 0);
        flags.set(2, o.overridden);
        flags.set(3, o.outOfService);
        return flags;
    }
    // Fills Present_Value and then Status_Flags into a chain that the caller supplies and owns.
    // Both nodes are required up front, so a chain of one node is refused without being half
    // filled; further nodes are left as they were.
    static bool valueList(uint32_t instance, BACNET_PROPERTY_VALUE* list) {
        const Object* o = find(instance);
        if (!o || !list || !list->next) return false;
        list->propertyIdentifier = PROP_PRESENT_VALUE;
        list->propertyArrayIndex = BACNET_ARRAY_ALL;
        list->value = asBacnet(presentOf(*o));
        list->priority = 0;
        BACNET_PROPERTY_VALUE* flags = list->next;
        flags->propertyIdentifier = PROP_STATUS_FLAGS;
        flags->propertyArrayIndex = BACNET_ARRAY_ALL;
        flags->value = statusFlags(*o);
        flags->priority = 0;
        return true;
    }
    // One callback per object type, shared by all routed devices. It receives only the instance,
    // so a program that must tell devices apart has to ask for the current device index.
    static void setCallback(Callback c) { callback_ = c; }

    // Each list is a static array ended by -1 and is the same for every instance of the type. A
    // caller may pass null for a list it does not need.
    static void propertyLists(const int** required, const int** optional, const int** proprietary) {
        static const int kNone[] = {-1};
        if (required) *required = Traits::kRequired;
        if (optional) *optional = Traits::kOptional;
        if (proprietary) *proprietary = kNone;
    }
    // Drops Present_Value from the list when an object of a write-enabled type is switched off for
    // clients. For an instance that does not exist the full list is given.
    static void writableList(uint32_t instance, const int** properties) {
        if (!properties) return;
        const Object* o = find(instance);
        const bool pvWritable =
            Traits::kPvWrite != PvWrite::WhileEnabledOrOutOfService || !o || o->writeEnabled;
        *properties = pvWritable ? Traits::kWritable : Traits::kWritableWithoutPresentValue;
    }

    static void encode(Writer& w, const Value& v) { encodeValue(w, asBacnet(v)); }

    // Checks in a fixed order that settles which error a client sees: object, property, array
    // index. A null request has nowhere to put an error, so it gets the plain status.
    static int read(BACNET_READ_PROPERTY_DATA* rp) {
        const Object* o = rp ? find(rp->object_instance) : nullptr;
        if (!o) {
            return rp ? rp_error(rp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT) : BACNET_STATUS_ERROR;
        }
        const int p = static_cast<int>(rp->object_property);
        // Membership in the type's lists is the gate, so a field that exists in the shared record
        // but does not belong to this type is reported as an unknown property.
        if (!property_list_member(Traits::kRequired, p) && !property_list_member(Traits::kOptional, p)) {
            return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        }
        // The one array property, so it must be handled before the check below that refuses an
        // array index. Elements count from 1 while the bits and slots count from 0.
        if (rp->object_property == PROP_PRIORITY_ARRAY) {
            return rp_encode_array(rp, 16, [o](Writer& w, unsigned i) {
                // The bit decides, not the value: a slot commanded to 0 is encoded as 0, and only
                // an empty one as Null.
                if (o->slotSet & (1u << (i - 1))) {
                    encode(w, o->slots[i - 1]);
                } else {
                    encodeAppNull(w);
                }
            });
        }
        if (rp->array_index != BACNET_ARRAY_ALL) {
            return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        }
        Writer w = rp_writer(rp);
        switch (rp->object_property) {
            case PROP_OBJECT_NAME: {
                BACNET_CHARACTER_STRING name;
                // Goes through objectName so that an object without a name of its own reads with
                // the generated one.
                objectName(o->instance, &name);
                encodeAppCharacterString(w, name);
                break;
            }
            case PROP_DESCRIPTION:
                encodeAppCharacterString(w, Utf8String(o->description.get()));
                break;
            case PROP_PRESENT_VALUE:
                encode(w, presentOf(*o));
                break;
            case PROP_STATUS_FLAGS:
                encodeAppBitString(w, statusFlags(*o));
                break;
            case PROP_EVENT_STATE:
                encodeAppEnumerated(w, o->eventState);
                break;
            case PROP_OUT_OF_SERVICE:
                encodeAppBoolean(w, o->outOfService);
                break;
            case PROP_RELIABILITY:
                encodeAppEnumerated(w, o->reliability);
                break;
            case PROP_UNITS:
                encodeAppEnumerated(w, o->units);
                break;
            case PROP_COV_INCREMENT:
                encodeAppReal(w, o->covIncrement);
                break;
            case PROP_MIN_PRES_VALUE:
                encodeAppReal(w, o->minPres);
                break;
            case PROP_MAX_PRES_VALUE:
                // The same property has a different data type by kind: Unsigned for the
                // accumulator, REAL for the analog types.
                if constexpr (Traits::kKind == Kind::Unsigned) {
                    encodeAppUnsigned(w, o->maxPresUnsigned);
                } else {
                    encodeAppReal(w, o->maxPres);
                }
                break;
            case PROP_SCALE:
                // BACnetScale, the integer choice.
                encodeValue(w, static_cast<int64_t>(o->scale), 1);
                break;
            case PROP_POLARITY:
                encodeAppEnumerated(w, o->polarity);
                break;
            case PROP_ACTIVE_TEXT:
                encodeAppCharacterString(w,
                                         CharacterString{CHARACTER_UTF8, o->activeText ? o->activeText : ""});
                break;
            case PROP_INACTIVE_TEXT:
                encodeAppCharacterString(
                    w, CharacterString{CHARACTER_UTF8, o->inactiveText ? o->inactiveText : ""});
                break;
            case PROP_RELINQUISH_DEFAULT:
                encode(w, o->relinquishDefault);
                break;
            case PROP_CURRENT_COMMAND_PRIORITY:
                // Priority 0 means that the relinquish default is in force, which is reported as
                // Null and not as the number 0.
                if (const unsigned priority = activePriority(*o); priority != 0) {
                    encodeAppUnsigned(w, priority);
                } else {
                    encodeAppNull(w);
                }
                break;
            default:
                return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        }
        return rp_finish(rp, w);
    }

    // The value of a Present_Value or Relinquish_Default write in the type's form, or the error.
    static bool typedValue(BACNET_WRITE_PROPERTY_DATA* wp, const std::optional<BacnetValue>& value,
                           Value& out) {
        // On a wrong data type wp_expect gives null and the write ends with false. For binary the
        // range is tested on the wide number before the cast, so a value above active does not
        // reach the enum.
        if constexpr (Traits::kKind == Kind::Binary) {
            const auto* e = wp_expect<Enumerated>(wp, value);
            if (!e) return false;
            if (e->value > BINARY_ACTIVE)
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            out = static_cast<Value>(e->value);
        } else {
            const auto* v = wp_expect<Value>(wp, value);
            if (!v) return false;
            out = *v;
        }
        return true;
    }

    // Runs in a strict order: permission, snapshot, type and range checks, storing, callback, and
    // undoing if the callback refuses. The snapshot has to come before the store, and the
    // change-of-value rule has already run when the callback is asked.
    static bool writePresentValue(BACNET_WRITE_PROPERTY_DATA* wp, Object& o,
                                  const std::optional<BacnetValue>& value) {
        if constexpr (Traits::kPvWrite == PvWrite::OnlyOutOfService) {
            if (!o.outOfService) return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        } else if constexpr (Traits::kPvWrite == PvWrite::WhileEnabledOrOutOfService) {
            if (!o.writeEnabled && !o.outOfService) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
            }
        }
        const Value before = presentOf(o);
        // Taken before the priority has been checked, which is why earlierOf tests the range
        // itself before indexing the slots.
        [[maybe_unused]] const Earlier earlier = earlierOf(o, wp->priority);
        if constexpr (Traits::kCommandable) {
            // A Null on a commandable type gives up the slot at the request's priority, so neither
            // the type check nor the range check applies to it. An absent value is not a Null and
            // goes on to typedValue.
            const bool relinquishing = value && std::holds_alternative<Null>(*value);
            Value v{};
            if (!relinquishing && !typedValue(wp, value, v)) return false;
            // Priority 17 is answered as out of range while 6, a legal number that is reserved,
            // gets access denied below. This also keeps the shifts and slot indexes in bounds.
            if (wp->priority < 1 || wp->priority > 16 || (!relinquishing && !validValue(o, v))) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            if (wp->priority == 6) return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
            if (relinquishing) {
                // The results of both calls can be ignored, because their conditions have been
                // checked above on the same object.
                relinquish(o.instance, wp->priority);
            } else {
                commandSet(o.instance, v, wp->priority);
            }
        } else {
            Value v{};
            if (!typedValue(wp, value, v)) return false;
            if constexpr (Traits::kKind == Kind::Analog) {
                // Without a priority array the request's priority has no effect on storage; for
                // the analog kinds the reserved priority 6 is still refused.
                if (wp->priority == 6)
                    return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
            }
            if constexpr (Traits::kKind == Kind::Unsigned) {
                // The maximum itself is allowed: with 1000 set, 1000 is stored and 1001 refused.
                if (v > o.maxPresUnsigned)
                    return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            } else if constexpr (Traits::kKind == Kind::Text) {
                // The limit counts bytes, not characters, so a text with multi-byte UTF-8
                // characters reaches it sooner.
                if (v.encoding != CHARACTER_UTF8 || !utf8Valid(v.value) ||
                    v.value.size() > kCharacterStringValueLimit) {
                    return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
                }
            } else if (!validValue(o, v)) {
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            directSet(o.instance, v);
        }
        if constexpr (Traits::kCallback) {
            // Copied because the callback may create or delete objects, after which the reference
            // o can no longer be relied on.
            const uint32_t instance = o.instance;
            // Skipped while out of service, when the value is detached from the process behind it.
            // The callback is asked even if the present value stayed the same, for example when a
            // higher priority hides the new command.
            const WriteOutcome outcome =
                !o.outOfService && callback_ ? callback_(instance, before, presentOf(o)) : WriteOutcome::Kept;
            if (outcome != WriteOutcome::Kept) {
                withdraw(instance, wp->priority, before, earlier);
                return outcome == WriteOutcome::Denied
                           ? wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED)
                           : wp_error(wp, ERROR_CLASS_DEVICE, ERROR_CODE_OPERATIONAL_PROBLEM);
            }
        }
        return true;
    }

    // What a write of Present_Value changes, kept to put back when its callback refuses the write.
    struct Earlier {
        Value stored{};  // the written priority's slot, or the plain value in its stored form
        bool slotHeld = false;
        // The store runs covRule before the callback answers, so the noted value and the flag need
        // putting back as well.
        Value lastReported{};
        bool changed = false;
    };
    static Earlier earlierOf(const Object& o, unsigned priority) {
        // Fills the fields in their declared order, so reordering Earlier means changing this
        // line. For commandable types the stored value is replaced below by that of the written
        // slot.
        Earlier e{o.value, false, o.lastReported, o.changed};
        if constexpr (Traits::kCommandable) {
            if (priority >= 1 && priority <= 16) {
                e.stored = o.slots[priority - 1];
                e.slotHeld = (o.slotSet & (1u << (priority - 1))) != 0;
            }
        }
        return e;
    }

    // A write that its callback could not keep leaves no trace: the client's priority slot holds again
    // what it held before (another write of that client, or nothing), a plain value is the one before,
    // and no change of value is reported. The object is looked up anew: the callback may have changed
    // the module.
    static void withdraw(uint32_t instance, unsigned priority, const Value& before, const Earlier& earlier) {
        Object* o = find(instance);
        if (!o) return;
        if constexpr (Traits::kCommandable) {
            // Checked again because the slot index and the shift below depend on it.
            if (!commandablePriority(priority)) return;
            const auto bit = static_cast<uint16_t>(1u << (priority - 1));
            o->slots[priority - 1] = earlier.stored;
            // Restores the bit in either direction. If priority 8 held 20.0 and a write of 25.0 is
            // refused, the slot holds 20.0 again with its bit set; if it was empty, the bit is
            // cleared.
            o->slotSet = static_cast<uint16_t>(earlier.slotHeld ? (o->slotSet | bit) : (o->slotSet & ~bit));
        } else {
            (void)priority;
            o->value = earlier.stored;
        }
        // When the present value is back where it was, a change that was pending before the write
        // stays pending and one caused by it is dropped. Otherwise something else moved the value
        // during the callback, and covRule judges that afresh.
        if (presentOf(*o) == before) {
            o->lastReported = earlier.lastReported;
            o->changed = earlier.changed;
        } else {
            covRule(*o);
        }
    }

    static bool writeText(BACNET_WRITE_PROPERTY_DATA* wp, TextHolder& field,
                          const std::optional<BacnetValue>& value) {
        const std::string* text =
            wp_text(wp, value, WpTextRules{kValueObjectTextLimit, ERROR_CODE_VALUE_OUT_OF_RANGE, true});
        if (!text) return false;
        // A copy is needed, since the decoded value lives only as long as this request. It also
        // replaces a text borrowed from the program.
        field.own(*text);
        return true;
    }

    // Separates three refusals: a property that the type does not have, one that it has but
    // clients may not write, and an array index on a scalar. Only then is the value decoded and
    // passed to the handler for its property.
    static bool write(BACNET_WRITE_PROPERTY_DATA* wp) {
        Object* o = wp ? find(wp->object_instance) : nullptr;
        if (!o) {
            return wp ? wp_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT) : false;
        }
        const int p = static_cast<int>(wp->object_property);
        if (!property_list_member(Traits::kRequired, p) && !property_list_member(Traits::kOptional, p)) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        }
        // Tests the full writable list and not the one without Present_Value, because an object
        // disabled for writing may still accept a value while out of service; writePresentValue
        // makes that decision.
        if (!property_list_member(Traits::kWritable, p)) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        }
        if (wp->array_index != BACNET_ARRAY_ALL) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        }
        // Scale is a choice with context tags, so it is decoded by its own function and not
        // through the general value path.
        if (wp->object_property == PROP_SCALE) {
            return writeScale(wp, *o);
        }
        const auto value = wp_value(wp);
        switch (wp->object_property) {
            case PROP_PRESENT_VALUE:
                return writePresentValue(wp, *o, value);
            case PROP_OBJECT_NAME:
                return writeText(wp, o->name, value);
            case PROP_DESCRIPTION:
                return writeText(wp, o->description, value);
            case PROP_OUT_OF_SERVICE: {
                const auto* b = wp_expect<bool>(wp, value);
                if (!b) return false;
                setOutOfService(*o, *b);
                return true;
            }
            case PROP_UNITS: {
                const auto* e = wp_expect<Enumerated>(wp, value);
                if (!e) return false;
                // Tested before narrowing to 16 bits, where 65536 would turn into 0.
                if (e->value > 0xFFFF)
                    return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
                o->units = static_cast<uint16_t>(e->value);
                return true;
            }
            case PROP_COV_INCREMENT: {
                const auto* f = wp_expect<float>(wp, value);
                if (!f) return false;
                // Written as a negated comparison so that NaN is refused along with negative
                // numbers. Zero is allowed and makes covRule note each evaluation.
                if (!(*f >= 0.0f)) return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
                o->covIncrement = *f;
                return true;
            }
            case PROP_MIN_PRES_VALUE:
            case PROP_MAX_PRES_VALUE:
                return writeLimit(wp, *o, value);
            case PROP_POLARITY: {
                const auto* e = wp_expect<Enumerated>(wp, value);
                if (!e) return false;
                if (e->value > POLARITY_REVERSE) {
                    return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
                }
                o->polarity = static_cast<BACNET_POLARITY>(e->value);
                // Where the stored bit is combined with the polarity, flipping it flips the
                // present value: a stored 1 reads as 1 under normal and 0 under reverse. For other
                // types the value is unaffected and covRule finds no difference.
                covRule(*o);
                return true;
            }
            case PROP_RELINQUISH_DEFAULT: {
                Value v{};
                if (!typedValue(wp, value, v)) return false;
                // Stored without a call to validValue; for the binary kinds typedValue has already
                // made the same range test.
                o->relinquishDefault = v;
                covRule(*o);
                return true;
            }
            default:
                return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        }
    }

    // The unsigned kind has a single limit and does not look at the property; for the analog kinds
    // the property selects which bound is replaced.
    static bool writeLimit(BACNET_WRITE_PROPERTY_DATA* wp, Object& o,
                           const std::optional<BacnetValue>& value) {
        if constexpr (Traits::kKind == Kind::Unsigned) {
            const auto* v = wp_expect<uint64_t>(wp, value);
            if (!v) return false;
            o.maxPresUnsigned = *v;
        } else {
            const auto* f = wp_expect<float>(wp, value);
            if (!f) return false;
            (wp->object_property == PROP_MIN_PRES_VALUE ? o.minPres : o.maxPres) = *f;
        }
        return true;
    }

    // BACnetScale: only the integer choice.
    static bool writeScale(BACNET_WRITE_PROPERTY_DATA* wp, Object& o) {
        // The length is a signed number from the request. Clamping keeps a negative one from
        // becoming a huge size and a large one from passing the MAX_APDU bound.
        Reader r(std::span<const uint8_t>(
            wp->application_data,
            static_cast<size_t>(std::clamp(wp->application_data_len, 0, int(MAX_APDU)))));
        // Tag 0 is the floating-point choice: well formed but not supported here, hence a range
        // error instead of a data type error.
        if (r.nextIsContext(0)) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        auto scale = decodeCtx<int64_t>(r, 1);
        // Bytes left over after the number make the whole value invalid, so nothing is stored from
        // a malformed request.
        if (!scale || !r.atEnd()) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        }
        // Decoded as 64 bits and kept as 32, so the range is tested before the cast can cut
        // anything off.
        if (*scale < INT32_MIN || *scale > INT32_MAX) {
            return wp_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        o.scale = static_cast<int32_t>(*scale);
        return true;
    }

private:
    // Null when the current device's list has not been made or was cleaned up, which the callers
    // treat as having no objects.
    static std::vector<Object>* list() { return lists_[Get_Routed_Device_Object_Index()].get(); }

    // Indexed by routed device index. Each object type has its own array, since the template is
    // instantiated per traits struct, and a device without a list costs one null pointer per type.
    static inline std::array<std::unique_ptr<std::vector<Object>>, MAX_NUM_DEVICES> lists_{};
    static inline Callback callback_ = nullptr;
};

// --- the eight members ---

struct AnalogBase {
    using Value = float;
    // These constants are tested with if constexpr, so a branch that does not fit the value type
    // is dropped from that type's code and need not compile for it.
    static constexpr Kind kKind = Kind::Analog;
    static constexpr bool kPolarityStored = false;
};

// A client may write the present value only while the object is out of service; otherwise it comes
// from the program. There are no limits and no callback.
struct AnalogInputTraits : AnalogBase {
    static constexpr const char* kNameFormat = "ANALOG-INPUT-%lu";
    static constexpr bool kCommandable = false;
    static constexpr bool kLimits = false;
    static constexpr bool kCallback = false;
    static constexpr PvWrite kPvWrite = PvWrite::OnlyOutOfService;
    // In these lists -1 ends the run and must stay last. A property has to be in the required or
    // optional list as well as the writable one, because write checks the first two before the
    // third.
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 117, -1};
    static constexpr int kOptional[] = {28, 103, 22, -1};
    static constexpr int kWritable[] = {85, 81, 117, 77, 28, 22, -1};
    // Not chosen by writableList for this write rule, but the name must exist since the expression
    // there mentions both lists.
    static constexpr const int* kWritableWithoutPresentValue = kWritable;
    static void defaults(ValueObject<float>& o) { o.units = 98; }
};

// Commandable, so its present value comes from the priority slots or the relinquish default and
// the plain value field is not used. Commands must lie within the limits, and clients' writes go
// to the callback.
struct AnalogOutputTraits : AnalogBase {
    static constexpr const char* kNameFormat = "ANALOG-OUTPUT-%lu";
    static constexpr bool kCommandable = true;
    static constexpr bool kLimits = true;
    static constexpr bool kCallback = true;
    static constexpr PvWrite kPvWrite = PvWrite::Always;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 117, 87, 104, 431, -1};
    static constexpr int kOptional[] = {103, 28, 22, 69, 65, -1};
    static constexpr int kWritable[] = {85, 81, 117, 22, 69, 65, 77, 28, -1};
    static constexpr const int* kWritableWithoutPresentValue = kWritable;
    static void defaults(ValueObject<float>& o) { o.units = 98; }
};

// Holds one plain value without a priority array. Clients may write it while writing is enabled or
// the object is out of service.
struct AnalogValueTraits : AnalogBase {
    static constexpr const char* kNameFormat = "ANALOG-VALUE-%lu";
    static constexpr bool kCommandable = false;
    static constexpr bool kLimits = true;
    static constexpr bool kCallback = true;
    static constexpr PvWrite kPvWrite = PvWrite::WhileEnabledOrOutOfService;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 117, -1};
    static constexpr int kOptional[] = {28, 103, 22, 69, 65, -1};
    static constexpr int kWritable[] = {85, 81, 117, 22, 69, 65, 77, 28, -1};
    // The writable list minus Present_Value. The two are kept by hand, so a property added to one
    // belongs in the other too.
    static constexpr int kWritableWithoutPresentValue[] = {81, 117, 22, 69, 65, 77, 28, -1};
    static void defaults(ValueObject<float>& o) {
        o.units = 98;
        // The record starts with writing disabled; this opens new objects to clients until the
        // program disables them.
        o.writeEnabled = true;
    }
};

struct BinaryBase {
    using Value = BACNET_BINARY_PV;
    static constexpr Kind kKind = Kind::Binary;
    // Unused for the range of binary values, which validValue tests directly against active.
    static constexpr bool kLimits = false;
    static constexpr bool kCallback = true;
};

// Stores the raw bit and applies the polarity on each read. New objects start with client writes
// disabled, because the defaults leave writeEnabled false.
struct BinaryInputTraits : BinaryBase {
    static constexpr const char* kNameFormat = "BINARY-INPUT-%lu";
    static constexpr bool kCommandable = false;
    static constexpr bool kPolarityStored = true;
    static constexpr PvWrite kPvWrite = PvWrite::WhileEnabledOrOutOfService;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 84, -1};
    static constexpr int kOptional[] = {103, 28, 4, 46, -1};
    static constexpr int kWritable[] = {85, 81, 84, 77, 28, -1};
    static constexpr int kWritableWithoutPresentValue[] = {81, 84, 77, 28, -1};
    static void defaults(ValueObject<BACNET_BINARY_PV>&) {}
};

// The polarity is kept and reported but does not alter the present value here, which comes
// straight from the slots.
struct BinaryOutputTraits : BinaryBase {
    static constexpr const char* kNameFormat = "BINARY-OUTPUT-%lu";
    static constexpr bool kCommandable = true;
    static constexpr bool kPolarityStored = false;
    static constexpr PvWrite kPvWrite = PvWrite::Always;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 84, 87, 104, 431, -1};
    static constexpr int kOptional[] = {103, 28, 4, 46, -1};
    static constexpr int kWritable[] = {85, 81, 84, 104, 77, 28, -1};
    static constexpr const int* kWritableWithoutPresentValue = kWritable;
    static void defaults(ValueObject<BACNET_BINARY_PV>&) {}
};

// Combines a priority array with the write-enable switch: the switch governs clients' commands,
// while the program's own commands and relinquishing ignore it.
struct BinaryValueTraits : BinaryBase {
    static constexpr const char* kNameFormat = "BINARY-VALUE-%lu";
    static constexpr bool kCommandable = true;
    static constexpr bool kPolarityStored = false;
    static constexpr PvWrite kPvWrite = PvWrite::WhileEnabledOrOutOfService;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, -1};
    static constexpr int kOptional[] = {28, 103, 4, 46, 87, 104, 431, -1};
    static constexpr int kWritable[] = {85, 77, 28, 81, 104, -1};
    static constexpr int kWritableWithoutPresentValue[] = {77, 28, 81, 104, -1};
    static void defaults(ValueObject<BACNET_BINARY_PV>& o) { o.writeEnabled = true; }
};

// Counts in 64 bits with a maximum that binds client writes. It has no priority array, and a
// client may write it whether or not it is out of service.
struct AccumulatorTraits {
    using Value = uint64_t;
    static constexpr Kind kKind = Kind::Unsigned;
    static constexpr const char* kNameFormat = "ACCUMULATOR-%lu";
    static constexpr bool kCommandable = false;
    static constexpr bool kPolarityStored = false;
    static constexpr bool kLimits = false;
    static constexpr bool kCallback = true;
    static constexpr PvWrite kPvWrite = PvWrite::Always;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, 36, 81, 187, 117, 65, -1};
    static constexpr int kOptional[] = {28, -1};
    static constexpr int kWritable[] = {77, 85, 81, 187, 117, 65, 28, -1};
    static constexpr const int* kWritableWithoutPresentValue = kWritable;
    static void defaults(ValueObject<uint64_t>& o) { o.units = 18; }
};

struct CharacterStringValueTraits {
    using Value = CharacterString;
    // The text kind turns on the saving and restoring around out of service, the UTF-8 check on
    // client writes and plain inequality as the change-of-value rule.
    static constexpr Kind kKind = Kind::Text;
    static constexpr const char* kNameFormat = "CHARACTER-STRING-VALUE-%lu";
    static constexpr bool kCommandable = false;
    static constexpr bool kPolarityStored = false;
    static constexpr bool kLimits = false;
    static constexpr bool kCallback = false;
    static constexpr PvWrite kPvWrite = PvWrite::Always;
    static constexpr int kRequired[] = {75, 77, 79, 85, 111, -1};
    static constexpr int kOptional[] = {36, 81, 28, -1};
    static constexpr int kWritable[] = {85, 81, 77, 28, -1};
    static constexpr const int* kWritableWithoutPresentValue = kWritable;
    static void defaults(ValueObject<CharacterString>&) {}
};

using AI = Module<AnalogInputTraits>;
using AO = Module<AnalogOutputTraits>;
using AV = Module<AnalogValueTraits>;
using BI = Module<BinaryInputTraits>;
using BO = Module<BinaryOutputTraits>;
using BV = Module<BinaryValueTraits>;
using ACC = Module<AccumulatorTraits>;
using CSV = Module<CharacterStringValueTraits>;

}  // namespace

// Empties the object types on every device and forgets their callbacks. A new object type must be
// added here too, or its objects would survive a reset.
void value_objects_reset() {
    AI::reset();
    AO::reset();
    AV::reset();
    BI::reset();
    BO::reset();
    BV::reset();
    ACC::reset();
    CSV::reset();
}

// --- the prefixed functions, each a forwarder to its module ---

#define BACNET_VALUE_OBJECT_COMMON(P, M, VALUE)                                                    \
    void P##_Init() { M::init(); }                                                                 \
    unsigned P##_Count() { return M::count(); }                                                    \
    uint32_t P##_Index_To_Instance(unsigned index) { return M::indexToInstance(index); }           \
    bool P##_Valid_Instance(uint32_t object_instance) { return M::valid(object_instance); }        \
    uint32_t P##_Create(uint32_t object_instance) { return M::create(object_instance); }           \
    bool P##_Delete(uint32_t object_instance) { return M::remove(object_instance); }               \
    bool P##_Object_Name(uint32_t object_instance, BACNET_CHARACTER_STRING* object_name) {         \
        return M::objectName(object_instance, object_name);                                        \
    }                                                                                              \
    bool P##_Name_Set(uint32_t object_instance, const char* text) {                                \
        return M::textSet(&M::Object::name, object_instance, text);                                \
    }                                                                                              \
    bool P##_Description_Set(uint32_t object_instance, const char* text) {                         \
        return M::textSet(&M::Object::description, object_instance, text);                         \
    }                                                                                              \
    VALUE P##_Present_Value(uint32_t object_instance) { return M::present(object_instance); }      \
    bool P##_Out_Of_Service(uint32_t object_instance) { return M::outOfService(object_instance); } \
    void P##_Out_Of_Service_Set(uint32_t object_instance, bool value) {                            \
        M::outOfServiceSet(object_instance, value);                                                \
    }                                                                                              \
    bool P##_Context_Set(uint32_t object_instance, void* context) {                                \
        return M::with(object_instance, [context](M::Object& o) { o.context = context; });         \
    }                                                                                              \
    void* P##_Context_Get(uint32_t object_instance) { return M::contextGet(object_instance); }     \
    bool P##_Change_Of_Value(uint32_t object_instance) { return M::covTest(object_instance); }     \
    void P##_Change_Of_Value_Clear(uint32_t object_instance) { M::covClear(object_instance); }     \
    bool P##_Encode_Value_List(uint32_t object_instance, BACNET_PROPERTY_VALUE* value_list) {      \
        return M::valueList(object_instance, value_list);                                          \
    }                                                                                              \
    int P##_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata) { return M::read(rpdata); }           \
    bool P##_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp_data) { return M::write(wp_data); }     \
    void P##_Property_Lists(const int** required, const int** optional, const int** proprietary) { \
        M::propertyLists(required, optional, proprietary);                                         \
    }                                                                                              \
    void P##_Writable_Property_List(uint32_t object_instance, const int** properties) {            \
        M::writableList(object_instance, properties);                                              \
    }

// Separate from the common set because not every type offers it. It drops the objects of this type
// on all devices and keeps the callback.
#define BACNET_VALUE_OBJECT_CLEANUP(P, M) \
    void P##_Cleanup() { M::cleanup(); }
#define BACNET_VALUE_OBJECT_RELIABILITY(P, M)                                 \
    bool P##_Reliability_Set(uint32_t object_instance, uint8_t reliability) { \
        return M::reliabilitySet(object_instance, reliability);               \
    }
// CALLBACK must name a function pointer type identical to the module's Callback, since it is
// passed on without conversion. Passing null removes the callback.
#define BACNET_VALUE_OBJECT_CALLBACK(P, M, CALLBACK) \
    void P##_Write_Present_Value_Callback_Set(CALLBACK callback) { M::setCallback(callback); }
// Enabling or disabling affects client writes from then on and leaves the present value alone. An
// object that does not exist reads as disabled.
#define BACNET_VALUE_OBJECT_WRITE_ENABLE(P, M)                                            \
    void P##_Write_Enable(uint32_t object_instance) {                                     \
        M::with(object_instance, [](M::Object& o) { o.writeEnabled = true; });            \
    }                                                                                     \
    void P##_Write_Disable(uint32_t object_instance) {                                    \
        M::with(object_instance, [](M::Object& o) { o.writeEnabled = false; });           \
    }                                                                                     \
    bool P##_Write_Enabled(uint32_t object_instance) {                                    \
        bool enabled = false;                                                             \
        M::with(object_instance, [&enabled](M::Object& o) { enabled = o.writeEnabled; }); \
        return enabled;                                                                   \
    }
// For types with priority slots. The priority functions are left out elsewhere, because the
// modules without slots keep one plain value.
#define BACNET_VALUE_OBJECT_COMMANDABLE(P, M, VALUE)                                                         \
    bool P##_Present_Value_Set(uint32_t object_instance, VALUE value, unsigned priority) {                   \
        return M::commandSet(object_instance, value, priority);                                              \
    }                                                                                                        \
    bool P##_Present_Value_Relinquish(uint32_t object_instance, unsigned priority) {                         \
        return M::relinquish(object_instance, priority);                                                     \
    }                                                                                                        \
    bool P##_Priority_Array_Null(uint32_t object_instance, unsigned priority) {                              \
        return M::priorityNull(object_instance, priority);                                                   \
    }                                                                                                        \
    unsigned P##_Present_Value_Priority(uint32_t object_instance) { return M::priorityOf(object_instance); } \
    bool P##_Relinquish_Default_Set(uint32_t object_instance, VALUE value) {                                 \
        return M::relinquishDefaultSet(object_instance, value);                                              \
    }                                                                                                        \
    VALUE P##_Relinquish_Default(uint32_t object_instance) { return M::relinquishDefault(object_instance); }
// A new increment is just stored; it is applied the next time covRule runs for the object.
#define BACNET_VALUE_OBJECT_ANALOG(P, M)                                                      \
    bool P##_Units_Set(uint32_t object_instance, uint16_t units) {                            \
        return M::with(object_instance, [units](M::Object& o) { o.units = units; });          \
    }                                                                                         \
    bool P##_COV_Increment_Set(uint32_t object_instance, float value) {                       \
        return M::with(object_instance, [value](M::Object& o) { o.covIncrement = value; });   \
    }                                                                                         \
    float P##_COV_Increment(uint32_t object_instance) {                                       \
        float increment = 0.0f;                                                               \
        M::with(object_instance, [&increment](M::Object& o) { increment = o.covIncrement; }); \
        return increment;                                                                     \
    }
// The new bounds apply to values checked later. What the object already holds is not tested again
// or clipped.
#define BACNET_VALUE_OBJECT_LIMITS(P, M)                                               \
    bool P##_Min_Pres_Value_Set(uint32_t object_instance, float value) {               \
        return M::with(object_instance, [value](M::Object& o) { o.minPres = value; }); \
    }                                                                                  \
    bool P##_Max_Pres_Value_Set(uint32_t object_instance, float value) {               \
        return M::with(object_instance, [value](M::Object& o) { o.maxPres = value; }); \
    }
// Only the pointer is stored, so pass literals or memory that lives as long as the object.
#define BACNET_VALUE_OBJECT_BINARY(P, M)                                                  \
    bool P##_Active_Text_Set(uint32_t object_instance, const char* text) {                \
        return M::with(object_instance, [text](M::Object& o) { o.activeText = text; });   \
    }                                                                                     \
    bool P##_Inactive_Text_Set(uint32_t object_instance, const char* text) {              \
        return M::with(object_instance, [text](M::Object& o) { o.inactiveText = text; }); \
    }
// The range test comes first because the polarity takes part in an XOR, where a larger number
// would give a present value that is neither inactive nor active.
#define BACNET_VALUE_OBJECT_POLARITY(P, M)                                                    \
    bool P##_Polarity_Set(uint32_t object_instance, BACNET_POLARITY polarity) {               \
        return polarity <= POLARITY_REVERSE &&                                                \
               M::with(object_instance, [polarity](M::Object& o) { o.polarity = polarity; }); \
    }

BACNET_VALUE_OBJECT_COMMON(Analog_Input, AI, float)
BACNET_VALUE_OBJECT_CLEANUP(Analog_Input, AI)
BACNET_VALUE_OBJECT_RELIABILITY(Analog_Input, AI)
BACNET_VALUE_OBJECT_ANALOG(Analog_Input, AI)
bool Analog_Input_Present_Value_Set(uint32_t object_instance, float value) {
    // The program's path: it is not bound by the out-of-service rule that clients meet in
    // writePresentValue.
    return AI::directSet(object_instance, value);
}

BACNET_VALUE_OBJECT_COMMON(Analog_Output, AO, float)
BACNET_VALUE_OBJECT_CLEANUP(Analog_Output, AO)
BACNET_VALUE_OBJECT_RELIABILITY(Analog_Output, AO)
BACNET_VALUE_OBJECT_CALLBACK(Analog_Output, AO, analog_write_callback)
BACNET_VALUE_OBJECT_COMMANDABLE(Analog_Output, AO, float)
BACNET_VALUE_OBJECT_ANALOG(Analog_Output, AO)
BACNET_VALUE_OBJECT_LIMITS(Analog_Output, AO)

BACNET_VALUE_OBJECT_COMMON(Analog_Value, AV, float)
BACNET_VALUE_OBJECT_CLEANUP(Analog_Value, AV)
BACNET_VALUE_OBJECT_RELIABILITY(Analog_Value, AV)
BACNET_VALUE_OBJECT_CALLBACK(Analog_Value, AV, analog_write_callback)
BACNET_VALUE_OBJECT_WRITE_ENABLE(Analog_Value, AV)
BACNET_VALUE_OBJECT_ANALOG(Analog_Value, AV)
BACNET_VALUE_OBJECT_LIMITS(Analog_Value, AV)
bool Analog_Value_Present_Value_Set(uint32_t object_instance, float value, unsigned /*priority*/) {
    // Bypasses directSet and its limit check, so the limits bind clients but not the program. The
    // priority is ignored, as this type has no slots, and covRule has to be called by hand.
    return AV::with(object_instance, [value](AV::Object& o) {
        o.value = value;
        AV::covRule(o);
    });
}
bool Analog_Value_Event_State_Set(uint32_t object_instance, uint8_t event_state) {
    return AV::with(object_instance, [event_state](AV::Object& o) { o.eventState = event_state; });
}

BACNET_VALUE_OBJECT_COMMON(Binary_Input, BI, BACNET_BINARY_PV)
BACNET_VALUE_OBJECT_CLEANUP(Binary_Input, BI)
BACNET_VALUE_OBJECT_RELIABILITY(Binary_Input, BI)
BACNET_VALUE_OBJECT_CALLBACK(Binary_Input, BI, binary_write_callback)
BACNET_VALUE_OBJECT_WRITE_ENABLE(Binary_Input, BI)
BACNET_VALUE_OBJECT_BINARY(Binary_Input, BI)
BACNET_VALUE_OBJECT_POLARITY(Binary_Input, BI)
bool Binary_Input_Present_Value_Set(uint32_t object_instance, BACNET_BINARY_PV value) {
    // Pass the logical state, not the raw input: directSet converts it with the object's current
    // polarity.
    return BI::directSet(object_instance, value);
}

BACNET_VALUE_OBJECT_COMMON(Binary_Output, BO, BACNET_BINARY_PV)
BACNET_VALUE_OBJECT_CLEANUP(Binary_Output, BO)
BACNET_VALUE_OBJECT_RELIABILITY(Binary_Output, BO)
BACNET_VALUE_OBJECT_CALLBACK(Binary_Output, BO, binary_write_callback)
BACNET_VALUE_OBJECT_COMMANDABLE(Binary_Output, BO, BACNET_BINARY_PV)
BACNET_VALUE_OBJECT_BINARY(Binary_Output, BO)
BACNET_VALUE_OBJECT_POLARITY(Binary_Output, BO)

BACNET_VALUE_OBJECT_COMMON(Binary_Value, BV, BACNET_BINARY_PV)
BACNET_VALUE_OBJECT_CLEANUP(Binary_Value, BV)
BACNET_VALUE_OBJECT_RELIABILITY(Binary_Value, BV)
BACNET_VALUE_OBJECT_CALLBACK(Binary_Value, BV, binary_write_callback)
BACNET_VALUE_OBJECT_WRITE_ENABLE(Binary_Value, BV)
BACNET_VALUE_OBJECT_COMMANDABLE(Binary_Value, BV, BACNET_BINARY_PV)
BACNET_VALUE_OBJECT_BINARY(Binary_Value, BV)

BACNET_VALUE_OBJECT_COMMON(Accumulator, ACC, uint64_t)
BACNET_VALUE_OBJECT_CALLBACK(Accumulator, ACC, unsigned_write_callback)
bool Accumulator_Present_Value_Set(uint32_t object_instance, uint64_t value) {
    // Not compared with the maximum, which applies to client writes only. A change is noted on any
    // difference from the last noted count.
    return ACC::directSet(object_instance, value);
}
bool Accumulator_Max_Pres_Value_Set(uint32_t object_instance, uint64_t value) {
    // A count already above the new maximum stays as it is; the bound is used for the next client
    // write.
    return ACC::with(object_instance, [value](ACC::Object& o) { o.maxPresUnsigned = value; });
}
bool Accumulator_Units_Set(uint32_t object_instance, uint16_t units) {
    return ACC::with(object_instance, [units](ACC::Object& o) { o.units = units; });
}
bool Accumulator_Scale_Integer_Set(uint32_t object_instance, int32_t scale) {
    return ACC::with(object_instance, [scale](ACC::Object& o) { o.scale = scale; });
}

BACNET_VALUE_OBJECT_COMMON(CharacterString_Value, CSV, BACNET_CHARACTER_STRING)
BACNET_VALUE_OBJECT_CLEANUP(CharacterString_Value, CSV)
bool CharacterString_Value_Present_Value_Set(uint32_t object_instance, const BACNET_CHARACTER_STRING* value) {
    // Null is tested before the size is read. The same byte limit holds for client writes, so
    // neither path can store a longer text.
    return value && value->value.size() <= kCharacterStringValueLimit &&
           CSV::directSet(object_instance, *value);
}

}  // namespace bacnet
