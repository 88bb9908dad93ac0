/*
 * Answers ChirpStack-shaped calls from four maps of tenants, applications, device profiles and
 * devices. Each call parses the ids it is given into one normal form, looks up the records they
 * name, and stores or fills in a response only once its checks have passed, so a refused call
 * leaves the maps as they were. The seeding methods share those checks but turn a failed status
 * into an exception. Parents must exist first: a tenant before its applications and profiles, an
 * application and a profile before a device, and a device before its keys, activation and queue.
 */
#include "tools/chirpstack-standin/StandInStore.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <tuple>

namespace qim::testing {
namespace {

using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;

// To the microsecond, as ChirpStack's database keeps its times (protobuf's own clock counts whole seconds,
// so two changes in one second would look like one).
Timestamp Now() {
    // The wall clock is read, since these times go out in responses as dates. If that clock is set
    // back, a later change can carry an earlier time.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return TimeUtil::MicrosecondsToTimestamp(micros);
}

// A time as text of fixed width, which orders as the times do.
std::string OrderKey(const Timestamp& time) {
    // Zero padding makes comparison as text agree with comparison as numbers: unpadded, "9" would
    // sort after "10". A time of 1.5 s after the epoch is 1500000 microseconds and becomes
    // "00000000000001500000". The 20 characters and the terminator fit in the 32 bytes.
    char key[32];
    std::snprintf(key, sizeof(key), "%020lld",
                  static_cast<long long>(TimeUtil::TimestampToMicroseconds(time)));
    return key;
}

// ChirpStack's storage errors, as its API answers them.
grpc::Status NotFound(const std::string& id) {
    // The id in the message is the normalised one, so it can differ in case or hyphens from what
    // the caller sent.
    return {grpc::StatusCode::NOT_FOUND, "Object does not exist (id: " + id + ")"};
}

grpc::Status AlreadyExists(const std::string& id) {
    return {grpc::StatusCode::ALREADY_EXISTS, "Object already exists (id: " + id + ")"};
}

grpc::Status Invalid(const std::string& message) { return {grpc::StatusCode::INVALID_ARGUMENT, message}; }

// An empty text passes, because all_of holds for an empty range, so callers must check the length
// themselves. The cast to unsigned char is needed because isxdigit is undefined for the negative
// values a plain char can hold.
bool IsHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string Lower(std::string text) {
    // Folds one byte at a time, so letters that take several bytes in UTF-8 are not matched across
    // case.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Matches anywhere in the text: "sens" finds "TempSensor". An empty needle is found at position 0
// and so matches everything.
bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
    return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

// An AES-128 key in ChirpStack's text form: 32 hexadecimal digits.
bool IsKey(const std::string& text) { return text.size() == 32 && IsHex(text); }

// ChirpStack gives an empty page for limit 0, which callers use to ask only for the count.
template <class T>
std::vector<T> Page(const std::vector<T>& all, uint32_t limit, uint32_t offset) {
    std::vector<T> page;
    // An offset at or past the end gives an empty page and no error. With five entries, limit 2
    // and offset 4, the loop takes entry 4 and then stops at the end, giving a page of one.
    for (size_t i = offset; i < all.size() && page.size() < limit; ++i) page.push_back(all[i]);
    return page;
}

// Writes out only on success; on failure it keeps its old value. The caller passes the request's
// field name as what, so that the message tells which id was malformed.
grpc::Status ParseUuid(const std::string& text, const char* what, std::string& out) {
    auto id = StandInStore::NormalizeUuid(text);
    if (!id) return Invalid(std::string("invalid ") + what + ": '" + text + "' is not a UUID");
    out = *id;
    return grpc::Status::OK;
}

grpc::Status ParseEui(const std::string& text, std::string& out) {
    auto eui = StandInStore::NormalizeEui(text);
    if (!eui) return Invalid("invalid dev_eui: '" + text + "' is not a 64-bit EUI");
    // The normalised copy is complete before out is written, so text and out may be the same
    // string. updateDevice relies on this to normalise a DevEUI in place.
    out = *eui;
    return grpc::Status::OK;
}

// Checks the form of the keys alone: nwk_key is required, the other two may be empty. The DevEUI
// in the same message is left for the caller to check.
grpc::Status CheckKeys(const api::DeviceKeys& keys) {
    if (!IsKey(keys.nwk_key())) return Invalid("invalid nwk_key: expected 32 hexadecimal digits");
    // An empty application key is accepted: LoRaWAN 1.0.x devices only have the one root key.
    if (!keys.app_key().empty() && !IsKey(keys.app_key())) {
        return Invalid("invalid app_key: expected 32 hexadecimal digits");
    }
    if (!keys.gen_app_key().empty() && !IsKey(keys.gen_app_key())) {
        return Invalid("invalid gen_app_key: expected 32 hexadecimal digits");
    }
    return grpc::Status::OK;
}

// Lets the seeding methods use the same status-returning checks as the calls. Only the message
// survives: an unknown parent and a malformed id both arrive as std::invalid_argument.
void Throw(const grpc::Status& status) {
    if (!status.ok()) throw std::invalid_argument(status.error_message());
}

// The one field of every record of a table, in key order.
template <class Rec, class Field>
std::vector<Field> FieldOfEach(const std::map<std::string, Rec>& table, Field Rec::*field) {
    // The record structs are private to StandInStore. A template deduces their types without
    // naming them, which is what lets a free function work on them. The result holds copies, so
    // later changes to the table do not show in it.
    std::vector<Field> out;
    for (const auto& [key, rec] : table) out.push_back(rec.*field);
    return out;
}

// The record under a key already in the table's form; null for no key or an unknown one.
template <class Rec>
const Rec* FindRec(const std::map<std::string, Rec>& table, const std::optional<std::string>& key) {
    // The key comes straight from NormalizeUuid or NormalizeEui, so a malformed id ends here and
    // reads like an unknown one instead of raising an error.
    if (!key) return nullptr;
    auto it = table.find(*key);
    return it == table.end() ? nullptr : &it->second;
}

// The device a request names by DevEUI, as ChirpStack answers: INVALID_ARGUMENT for a malformed DevEUI,
// NOT_FOUND for an unknown one (or, with needKeys, one without keys).
template <class Table>
grpc::Status FindDevice(Table& devices, const std::string& devEui, decltype(&devices.begin()->second)& out,
                        bool needKeys = false) {
    // The type of out follows the map: a const map, as in the reading calls, yields a pointer to a
    // const record, and a mutable map yields one that can be written through. The decltype
    // expression is never evaluated, so an empty map does no harm.
    std::string eui;
    if (auto st = ParseEui(devEui, eui); !st.ok()) return st;
    auto it = devices.find(eui);
    // The test against end() must come first, as the iterator cannot be dereferenced otherwise. An
    // unknown device and a device without keys give the same answer.
    if (it == devices.end() || (needKeys && !it->second.keys)) return NotFound(eui);
    // Points into the map itself, so writes through it change the stored device. It stays valid
    // while other devices are added or removed, but not once this device is erased.
    out = &it->second;
    return grpc::Status::OK;
}

}  // namespace

std::optional<std::string> StandInStore::NormalizeUuid(const std::string& text) {
    std::string digits;
    if (text.size() == 36) {
        for (size_t i = 0; i < text.size(); ++i) {
            // These are the hyphen positions of the 8-4-4-4-12 layout. Comparing the two
            // conditions rejects both a hyphen in the wrong place and another character where a
            // hyphen belongs.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // Both accepted lengths leave exactly 32 characters here (36 less 4 hyphens, or 32 as given),
    // so the cuts below are always in range. Without this test a 32-character text of any content
    // would pass.
    if (!IsHex(digits)) return std::nullopt;
    // One case and one layout give each UUID a single spelling. The maps compare keys as plain
    // text, so two spellings would otherwise count as two records.
    digits = Lower(digits);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::optional<std::string> StandInStore::NormalizeEui(const std::string& text) {
    // 64 bits are 16 hexadecimal digits, and no separators are accepted: "01-23-45-67-89-ab-cd-ef"
    // has 23 characters and is refused.
    if (text.size() != 16 || !IsHex(text)) return std::nullopt;
    return Lower(text);
}

std::string StandInStore::NewUuid() {
    // Seeded once per thread and then kept, so each thread draws from its own sequence without
    // locking.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string digits;
    for (int i = 0; i < 32; ++i) digits.push_back(hex[rng() % 16]);
    // Digit 12 is the first of the third group and digit 16 the first of the fourth. The second is
    // drawn from 8, 9, a and b, as 8 plus a remainder of 0 to 3 indexes those digits.
    digits[12] = '4';                   // version 4
    digits[16] = hex[8 + (rng() % 4)];  // RFC 4122 variant
    // The dereference cannot meet an empty result: the text is always 32 hexadecimal digits, which
    // NormalizeUuid accepts.
    return *NormalizeUuid(digits);
}

// ---- seeding and reading ----

std::string StandInStore::addTenant(api::Tenant tenant) {
    // An empty id asks for a new one. A given id leaves the local string empty at first, and that
    // is what sends it through ParseUuid on the next line.
    std::string id = tenant.id().empty() ? NewUuid() : std::string();
    if (id.empty()) Throw(ParseUuid(tenant.id(), "tenant id", id));
    // Seeding an existing id is refused, because the assignment below would replace the stored
    // tenant without notice.
    if (tenants_.count(id)) Throw(AlreadyExists(id));
    // The record must carry the same normalised id as its map key, since the list and read methods
    // return the id from the record.
    tenant.set_id(id);
    TenantRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.tenant = std::move(tenant);
    tenants_[id] = std::move(rec);
    return id;
}

std::string StandInStore::addApplication(api::Application application) {
    std::string tenantId;
    // The tenant is checked before the application's own id, so with both wrong the exception
    // names the tenant.
    Throw(ParseUuid(application.tenant_id(), "tenant_id", tenantId));
    if (!tenants_.count(tenantId)) Throw(NotFound(tenantId));
    std::string id = application.id().empty() ? NewUuid() : std::string();
    if (id.empty()) Throw(ParseUuid(application.id(), "application id", id));
    if (applications_.count(id)) Throw(AlreadyExists(id));
    application.set_id(id);
    // Stored in normal form because listApplications compares this field with a normalised id as
    // plain text.
    application.set_tenant_id(tenantId);
    ApplicationRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.application = std::move(application);
    applications_[id] = std::move(rec);
    return id;
}

std::string StandInStore::addDeviceProfile(api::DeviceProfile profile) {
    // A profile without a tenant is one of ChirpStack's global profiles.
    if (!profile.tenant_id().empty()) {
        std::string tenantId;
        Throw(ParseUuid(profile.tenant_id(), "tenant_id", tenantId));
        if (!tenants_.count(tenantId)) Throw(NotFound(tenantId));
        // The field stays empty for a global profile, and listDeviceProfiles tells global profiles
        // from tenant ones by just that.
        profile.set_tenant_id(tenantId);
    }
    // As for tenants and applications, a given id is kept and an empty one is replaced by a new
    // UUID.
    std::string id = profile.id().empty() ? NewUuid() : std::string();
    if (id.empty()) Throw(ParseUuid(profile.id(), "device profile id", id));
    if (profiles_.count(id)) Throw(AlreadyExists(id));
    profile.set_id(id);
    ProfileRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.profile = std::move(profile);
    profiles_[id] = std::move(rec);
    return id;
}

// Goes through createDevice, so a seeded device meets the same checks as a requested one: its
// application and profile must exist, and a missing JoinEUI is filled in.
void StandInStore::addDevice(api::Device device) {
    api::CreateDeviceRequest req;
    *req.mutable_device() = std::move(device);
    Throw(createDevice(req));
}

// Goes through updateDevice, so the whole device message is replaced, not merged: a field left
// unset here is lost. The application stays the stored one, and keys, activation and queue are
// untouched.
void StandInStore::changeDevice(api::Device device) {
    api::UpdateDeviceRequest req;
    *req.mutable_device() = std::move(device);
    Throw(updateDevice(req));
}

void StandInStore::setDeviceKeys(api::DeviceKeys keys) {
    DeviceRec* device = nullptr;
    Throw(FindDevice(devices_, keys.dev_eui(), device));
    // Checked before anything is written, so a malformed key leaves the device's earlier keys in
    // place.
    Throw(CheckKeys(keys));
    keys.set_dev_eui(device->device.dev_eui());
    KeysRec rec;
    // Replaces existing keys as a new set, creation time included. By contrast createDeviceKeys
    // refuses a second set and updateDeviceKeys keeps the first creation time.
    rec.createdAt = rec.updatedAt = Now();
    rec.keys = std::move(keys);
    device->keys = std::move(rec);
}

void StandInStore::setDeviceActivation(api::DeviceActivation activation) {
    DeviceRec* device = nullptr;
    Throw(FindDevice(devices_, activation.dev_eui(), device));
    // The caller may have written the DevEUI in upper case; the stored copy takes the device's
    // normal form. The other fields are kept as given.
    activation.set_dev_eui(device->device.dev_eui());
    device->activation = std::move(activation);
}

std::string StandInStore::addQueueItem(api::DeviceQueueItem item) {
    DeviceRec* device = nullptr;
    Throw(FindDevice(devices_, item.dev_eui(), device));
    // A given id is kept here, as are the pending flag and the frame counter. This is how an
    // already pending item gets into the queue, which enqueue does not allow.
    if (item.id().empty()) item.set_id(NewUuid());
    item.set_dev_eui(device->device.dev_eui());
    device->queue.push_back(item);
    return item.id();
}

void StandInStore::joinDevice(const std::string& devEui, const std::string& joinEui,
                              const std::string& devAddr) {
    // Both EUIs are parsed before the device is changed, so a malformed JoinEUI leaves neither a
    // new JoinEUI nor a new session behind.
    DeviceRec* device = nullptr;
    Throw(FindDevice(devices_, devEui, device));
    std::string eui;
    Throw(ParseEui(joinEui, eui));
    // As ChirpStack's join: the JoinEUI of the request and a session, the update time left as it was.
    device->device.set_join_eui(eui);
    // Starts from an empty message, so nothing of an earlier session survives: only the DevEUI and
    // the device address are set, the address as given.
    api::DeviceActivation activation;
    activation.set_dev_eui(device->device.dev_eui());
    activation.set_dev_addr(devAddr);
    device->activation = std::move(activation);
}

void StandInStore::touchDevice(const std::string& devEui) {
    DeviceRec* device = nullptr;
    Throw(FindDevice(devices_, devEui, device));
    // The update time is left alone: being seen does not count as a change to the device.
    device->lastSeenAt = Now();
}

// These readers return copies in the order of the map keys, that is by normalised id and not by
// name or by time of creation.
std::vector<api::Tenant> StandInStore::tenants() const { return FieldOfEach(tenants_, &TenantRec::tenant); }

std::vector<api::Application> StandInStore::applications() const {
    return FieldOfEach(applications_, &ApplicationRec::application);
}

std::vector<api::DeviceProfile> StandInStore::deviceProfiles() const {
    return FieldOfEach(profiles_, &ProfileRec::profile);
}

// A malformed id gives nothing, just as an unknown one does; the getDeviceProfile call tells the
// two apart.
std::optional<api::DeviceProfile> StandInStore::deviceProfile(const std::string& id) const {
    const ProfileRec* rec = FindRec(profiles_, NormalizeUuid(id));
    if (!rec) return std::nullopt;
    return rec->profile;
}

std::vector<api::Device> StandInStore::devices() const { return FieldOfEach(devices_, &DeviceRec::device); }

std::optional<api::Device> StandInStore::device(const std::string& devEui) const {
    const DeviceRec* rec = FindRec(devices_, NormalizeEui(devEui));
    if (!rec) return std::nullopt;
    return rec->device;
}

std::optional<api::DeviceKeys> StandInStore::deviceKeys(const std::string& devEui) const {
    const DeviceRec* rec = FindRec(devices_, NormalizeEui(devEui));
    // Nothing is returned both for an unknown device and for one without keys.
    if (!rec || !rec->keys) return std::nullopt;
    return rec->keys->keys;
}

std::optional<api::DeviceActivation> StandInStore::deviceActivation(const std::string& devEui) const {
    const DeviceRec* rec = FindRec(devices_, NormalizeEui(devEui));
    if (!rec) return std::nullopt;
    // The stored optional is passed on as it is, so a known device without a session also gives
    // nothing.
    return rec->activation;
}

std::vector<api::DeviceQueueItem> StandInStore::queue(const std::string& devEui) const {
    const DeviceRec* rec = FindRec(devices_, NormalizeEui(devEui));
    // An unknown device reads as an empty queue, as it does in getQueue.
    if (!rec) return {};
    return rec->queue;
}

int StandInStore::devNonceFlushes(const std::string& devEui) const {
    const DeviceRec* rec = FindRec(devices_, NormalizeEui(devEui));
    // Zero can mean an unknown device as well as one whose nonces were never flushed.
    return rec ? rec->nonceFlushes : 0;
}

void StandInStore::clear() {
    tenants_.clear();
    applications_.clear();
    profiles_.clear();
    devices_.clear();
}

// ---- TenantService ----

grpc::Status StandInStore::listTenants(const api::ListTenantsRequest& req,
                                       api::ListTenantsResponse& resp) const {
    // Holds pointers, not copies, so filtering and sorting move no messages. They stay valid
    // because nothing changes the map during the call.
    std::vector<const TenantRec*> found;
    for (const auto& [id, rec] : tenants_) {
        if (req.search().empty() || ContainsNoCase(rec.tenant.name(), req.search())) found.push_back(&rec);
    }
    // The map yields records in id order and the sort is stable, so tenants with equal names stay
    // in id order and pages do not shift between calls. The comparison is by bytes: "Zeta" comes
    // before "alpha".
    std::stable_sort(found.begin(), found.end(), [](const TenantRec* a, const TenantRec* b) {
        return a->tenant.name() < b->tenant.name();
    });
    // Counts all matches, not the page: with five matches and limit 2 it is 5. It must be taken
    // from found before paging.
    resp.set_total_count(static_cast<uint32_t>(found.size()));
    for (const TenantRec* rec : Page(found, req.limit(), req.offset())) {
        auto* item = resp.add_result();
        item->set_id(rec->tenant.id());
        *item->mutable_created_at() = rec->createdAt;
        *item->mutable_updated_at() = rec->updatedAt;
        item->set_name(rec->tenant.name());
        item->set_can_have_gateways(rec->tenant.can_have_gateways());
        item->set_private_gateways_up(rec->tenant.private_gateways_up());
        item->set_private_gateways_down(rec->tenant.private_gateways_down());
        item->set_max_gateway_count(rec->tenant.max_gateway_count());
        item->set_max_device_count(rec->tenant.max_device_count());
    }
    return grpc::Status::OK;
}

// ---- ApplicationService ----

grpc::Status StandInStore::createApplication(const api::CreateApplicationRequest& req,
                                             api::CreateApplicationResponse& resp) {
    if (!req.has_application()) return Invalid("application is missing");
    std::string tenantId;
    if (auto st = ParseUuid(req.application().tenant_id(), "tenant_id", tenantId); !st.ok()) return st;
    // The tenant must exist, or the application would belong to nobody and show in no list of a
    // seeded tenant.
    if (!tenants_.count(tenantId)) return NotFound(tenantId);
    api::Application app = req.application();
    app.set_id(NewUuid());  // ChirpStack ignores a given id
    app.set_tenant_id(tenantId);
    ApplicationRec rec;
    rec.createdAt = rec.updatedAt = Now();
    // Copied, not moved, because the id is still read from app on the lines below.
    rec.application = app;
    applications_[app.id()] = std::move(rec);
    resp.set_id(app.id());
    return grpc::Status::OK;
}

grpc::Status StandInStore::listApplications(const api::ListApplicationsRequest& req,
                                            api::ListApplicationsResponse& resp) const {
    std::string tenantId;
    // The tenant id is required, but its existence is not checked: a well-formed id of an unknown
    // tenant gives OK and an empty list.
    if (auto st = ParseUuid(req.tenant_id(), "tenant_id", tenantId); !st.ok()) return st;
    std::vector<const ApplicationRec*> found;
    for (const auto& [id, rec] : applications_) {
        if (rec.application.tenant_id() != tenantId) continue;
        if (!req.search().empty() && !ContainsNoCase(rec.application.name(), req.search())) continue;
        found.push_back(&rec);
    }
    // Equal names keep the id order of the map, as in listTenants.
    std::stable_sort(found.begin(), found.end(), [](const ApplicationRec* a, const ApplicationRec* b) {
        return a->application.name() < b->application.name();
    });
    resp.set_total_count(static_cast<uint32_t>(found.size()));
    for (const ApplicationRec* rec : Page(found, req.limit(), req.offset())) {
        auto* item = resp.add_result();
        item->set_id(rec->application.id());
        *item->mutable_created_at() = rec->createdAt;
        *item->mutable_updated_at() = rec->updatedAt;
        item->set_name(rec->application.name());
        item->set_description(rec->application.description());
    }
    return grpc::Status::OK;
}

// ---- DeviceService ----

grpc::Status StandInStore::checkDeviceRefs(api::Device& device, bool creating) const {
    // Rewrites the device in place as it goes, so on failure it may be half normalised. Callers
    // therefore pass a copy of the request and drop it when the status is not OK.
    std::string eui;
    if (auto st = ParseEui(device.dev_eui(), eui); !st.ok()) return st;
    device.set_dev_eui(eui);
    // Skipped for an update, which takes the application from the stored device. Whatever
    // application id an update carries is thus never even parsed.
    if (creating) {
        std::string appId;
        if (auto st = ParseUuid(device.application_id(), "application_id", appId); !st.ok()) return st;
        if (!applications_.count(appId)) return NotFound(appId);
        device.set_application_id(appId);
    }
    std::string profileId;
    if (auto st = ParseUuid(device.device_profile_id(), "device_profile_id", profileId); !st.ok()) return st;
    // This check at each create and update, with the refusal in deleteDeviceProfile, keeps a
    // stored device from naming a profile that does not exist.
    if (!profiles_.count(profileId)) return NotFound(profileId);
    device.set_device_profile_id(profileId);
    // As ChirpStack, which keeps a device without a JoinEUI with the zero EUI.
    if (device.join_eui().empty()) {
        device.set_join_eui("0000000000000000");
    } else {
        std::string joinEui;
        // ParseEui words its message for a DevEUI, so it is replaced by one that names the field
        // really at fault.
        if (auto st = ParseEui(device.join_eui(), joinEui); !st.ok()) return Invalid("invalid join_eui");
        device.set_join_eui(joinEui);
    }
    return grpc::Status::OK;
}

grpc::Status StandInStore::createDevice(const api::CreateDeviceRequest& req) {
    if (!req.has_device()) return Invalid("device is missing");
    api::Device device = req.device();
    if (auto st = checkDeviceRefs(device, true); !st.ok()) return st;
    // Comes after the reference checks, so a duplicate DevEUI with an unknown profile is answered
    // NOT_FOUND, not ALREADY_EXISTS.
    if (devices_.count(device.dev_eui())) return AlreadyExists(device.dev_eui());
    DeviceRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.device = device;
    devices_[device.dev_eui()] = std::move(rec);
    return grpc::Status::OK;
}

grpc::Status StandInStore::getDevice(const api::GetDeviceRequest& req, api::GetDeviceResponse& resp) const {
    const DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, req.dev_eui(), rec); !st.ok()) return st;
    *resp.mutable_device() = rec->device;
    *resp.mutable_created_at() = rec->createdAt;
    *resp.mutable_updated_at() = rec->updatedAt;
    // The field stays unset for a device never seen, which a reader can tell from a zero time.
    if (rec->lastSeenAt) *resp.mutable_last_seen_at() = *rec->lastSeenAt;
    // The class is not stored: every device is reported as class A, whatever its profile supports.
    resp.set_class_enabled(common::CLASS_A);
    return grpc::Status::OK;
}

grpc::Status StandInStore::updateDevice(const api::UpdateDeviceRequest& req) {
    if (!req.has_device()) return Invalid("device is missing");
    api::Device device = req.device();
    // Normalised before the lookup, because the map key is in lower case and a DevEUI sent in
    // upper case would miss it.
    if (auto st = ParseEui(device.dev_eui(), *device.mutable_dev_eui()); !st.ok()) return st;
    auto it = devices_.find(device.dev_eui());
    // Existence is settled before the references, so an update of an unknown device names that
    // device even if its profile is unknown too.
    if (it == devices_.end()) return NotFound(device.dev_eui());
    if (auto st = checkDeviceRefs(device, false); !st.ok()) return st;
    // A device cannot move to another application through an update.
    device.set_application_id(it->second.device.application_id());
    // Only the device message is replaced. The creation time, last-seen time, keys, activation and
    // queue belong to the same record and stay.
    it->second.device = device;
    it->second.updatedAt = Now();
    return grpc::Status::OK;
}

grpc::Status StandInStore::deleteDevice(const api::DeleteDeviceRequest& req) {
    std::string eui;
    if (auto st = ParseEui(req.dev_eui(), eui); !st.ok()) return st;
    // Keys, activation, queue and flush count are part of the erased record and go with it, so a
    // device created again under this DevEUI starts without them.
    if (devices_.erase(eui) == 0) return NotFound(eui);
    return grpc::Status::OK;
}

grpc::Status StandInStore::listDevices(const api::ListDevicesRequest& req,
                                       api::ListDevicesResponse& resp) const {
    std::string appId;
    if (auto st = ParseUuid(req.application_id(), "application_id", appId); !st.ok()) return st;
    // Stays empty when no profile is asked for, and the filter below takes that as no restriction.
    std::string profileId;
    if (!req.device_profile_id().empty()) {
        if (auto st = ParseUuid(req.device_profile_id(), "device_profile_id", profileId); !st.ok()) return st;
    }
    auto profileName = [this](const DeviceRec& rec) {
        auto it = profiles_.find(rec.device.device_profile_id());
        return it == profiles_.end() ? std::string() : it->second.profile.name();
    };
    std::vector<const DeviceRec*> found;
    for (const auto& [eui, rec] : devices_) {
        const auto& d = rec.device;
        if (d.application_id() != appId) continue;
        if (!profileId.empty() && d.device_profile_id() != profileId) continue;
        if (!req.search().empty() && !ContainsNoCase(d.name(), req.search())) continue;
        // Each requested tag must be present with exactly the given value; no tags in the request
        // match every device. Unlike the name search, the comparison heeds case.
        bool tagsMatch = true;
        for (const auto& [key, value] : req.tags()) {
            auto tag = d.tags().find(key);
            if (tag == d.tags().end() || tag->second != value) tagsMatch = false;
        }
        if (tagsMatch) found.push_back(&rec);
    }
    resp.set_total_count(static_cast<uint32_t>(found.size()));
    if (req.limit() == 0) {
        return grpc::Status::OK;  // a count: no page to order
    }
    // Gives the text to sort by, with the DevEUI added as second part below. For DEV_EUI the first
    // part is empty on both sides, so the DevEUI alone decides.
    auto key = [&](const DeviceRec* rec) {
        switch (req.order_by()) {
            case api::ListDevicesRequest::DEV_EUI:
                return std::string();
            case api::ListDevicesRequest::LAST_SEEN_AT:
                // An empty text orders before any time, so devices never seen come first in
                // ascending order and last in descending order.
                return rec->lastSeenAt ? OrderKey(*rec->lastSeenAt) : std::string();
            case api::ListDevicesRequest::DEVICE_PROFILE_NAME:
                return profileName(*rec);
            default:
                return rec->device.name();
        }
    };
    // DevEUIs are unique, so the order has no ties and descending is the exact reverse of
    // ascending. Two devices named "a" with DevEUIs ending in 01 and 02 list as 01, 02 and,
    // descending, as 02, 01.
    std::stable_sort(found.begin(), found.end(), [&](const DeviceRec* a, const DeviceRec* b) {
        const auto ka = std::make_tuple(key(a), a->device.dev_eui());
        const auto kb = std::make_tuple(key(b), b->device.dev_eui());
        return req.order_by_desc() ? kb < ka : ka < kb;
    });
    for (const DeviceRec* rec : Page(found, req.limit(), req.offset())) {
        auto* item = resp.add_result();
        item->set_dev_eui(rec->device.dev_eui());
        *item->mutable_created_at() = rec->createdAt;
        *item->mutable_updated_at() = rec->updatedAt;
        if (rec->lastSeenAt) *item->mutable_last_seen_at() = *rec->lastSeenAt;
        item->set_name(rec->device.name());
        item->set_description(rec->device.description());
        item->set_device_profile_id(rec->device.device_profile_id());
        item->set_device_profile_name(profileName(*rec));
        *item->mutable_tags() = rec->device.tags();
    }
    return grpc::Status::OK;
}

grpc::Status StandInStore::createDeviceKeys(const api::CreateDeviceKeysRequest& req) {
    if (!req.has_device_keys()) return Invalid("device_keys is missing");
    api::DeviceKeys keys = req.device_keys();
    std::string eui;
    if (auto st = ParseEui(keys.dev_eui(), eui); !st.ok()) return st;
    if (auto st = CheckKeys(keys); !st.ok()) return st;
    auto it = devices_.find(eui);
    if (it == devices_.end()) return NotFound(eui);
    // A second set is refused; changing existing keys is left to updateDeviceKeys. The keys' form
    // is checked before the lookup, so a malformed key is reported even for an unknown device.
    if (it->second.keys) return AlreadyExists(eui);
    keys.set_dev_eui(eui);
    KeysRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.keys = keys;
    it->second.keys = std::move(rec);
    return grpc::Status::OK;
}

grpc::Status StandInStore::getDeviceKeys(const api::GetDeviceKeysRequest& req,
                                         api::GetDeviceKeysResponse& resp) const {
    const DeviceRec* rec = nullptr;
    // Asking FindDevice for keys is what makes the dereference of the optional below valid.
    if (auto st = FindDevice(devices_, req.dev_eui(), rec, true); !st.ok()) return st;
    *resp.mutable_device_keys() = rec->keys->keys;
    *resp.mutable_created_at() = rec->keys->createdAt;
    *resp.mutable_updated_at() = rec->keys->updatedAt;
    return grpc::Status::OK;
}

grpc::Status StandInStore::updateDeviceKeys(const api::UpdateDeviceKeysRequest& req) {
    if (!req.has_device_keys()) return Invalid("device_keys is missing");
    api::DeviceKeys keys = req.device_keys();
    std::string eui;
    if (auto st = ParseEui(keys.dev_eui(), eui); !st.ok()) return st;
    if (auto st = CheckKeys(keys); !st.ok()) return st;
    auto it = devices_.find(eui);
    // An update never creates keys: a device without any is answered NOT_FOUND.
    if (it == devices_.end() || !it->second.keys) return NotFound(eui);
    keys.set_dev_eui(eui);
    it->second.keys->keys = keys;
    // Marks the keys alone as changed. The device's own update time stays, as keys carry times of
    // their own.
    it->second.keys->updatedAt = Now();
    return grpc::Status::OK;
}

grpc::Status StandInStore::deleteDeviceKeys(const api::DeleteDeviceKeysRequest& req) {
    DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, req.dev_eui(), rec, true); !st.ok()) return st;
    // The activation and the flush count sit beside the keys in the device record and survive
    // this.
    rec->keys.reset();
    return grpc::Status::OK;
}

grpc::Status StandInStore::flushDevNonces(const api::FlushDevNoncesRequest& req) {
    // The nonces live with the keys: no keys, nothing to flush.
    DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, req.dev_eui(), rec, true); !st.ok()) return st;
    // No nonces are stored; the call is only counted, and devNonceFlushes reads the count back.
    ++rec->nonceFlushes;
    return grpc::Status::OK;
}

grpc::Status StandInStore::activateDevice(const api::ActivateDeviceRequest& req) {
    if (!req.has_device_activation()) return Invalid("device_activation is missing");
    DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, req.device_activation().dev_eui(), rec); !st.ok()) return st;
    api::DeviceActivation activation = req.device_activation();
    activation.set_dev_eui(rec->device.dev_eui());
    // Replaces any earlier session as a whole. The device needs no keys for this, so one without
    // them can be activated too.
    rec->activation = std::move(activation);
    return grpc::Status::OK;
}

grpc::Status StandInStore::getDeviceActivation(const api::GetDeviceActivationRequest& req,
                                               api::GetDeviceActivationResponse& resp) const {
    const DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, req.dev_eui(), rec); !st.ok()) return st;
    // A device that has not joined has no activation; the answer is still OK.
    if (rec->activation) *resp.mutable_device_activation() = *rec->activation;
    return grpc::Status::OK;
}

grpc::Status StandInStore::enqueue(const api::EnqueueDeviceQueueItemRequest& req,
                                   api::EnqueueDeviceQueueItemResponse& resp) {
    if (!req.has_queue_item()) return Invalid("queue_item is missing");
    api::DeviceQueueItem item = req.queue_item();
    DeviceRec* rec = nullptr;
    if (auto st = FindDevice(devices_, item.dev_eui(), rec); !st.ok()) return st;
    // Tested before the flush below, so a refused item does not cost the device its waiting queue.
    if (item.f_port() == 0 || item.f_port() > 255) return Invalid("FPort must be between 1 - 255");
    auto& queue = rec->queue;
    if (req.flush_queue()) {
        // Only what has not gone out yet is dropped; a pending item stays.
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [](const api::DeviceQueueItem& q) { return !q.is_pending(); }),
                    queue.end());
    }
    // The server always makes the id; a frame counter is only kept for an item encrypted by its sender.
    item.set_id(NewUuid());
    item.set_dev_eui(rec->device.dev_eui());
    // A new item always starts as not pending, whatever the request says, so a later enqueue with
    // flush_queue can drop it.
    item.set_is_pending(false);
    // Without encryption by the sender, a request with frame counter 7 is stored with 0.
    if (!item.is_encrypted()) item.set_f_cnt_down(0);
    queue.push_back(item);
    resp.set_id(item.id());
    return grpc::Status::OK;
}

grpc::Status StandInStore::flushQueue(const api::FlushDeviceQueueRequest& req) {
    std::string eui;
    if (auto st = ParseEui(req.dev_eui(), eui); !st.ok()) return st;
    auto it = devices_.find(eui);
    // Drops pending items too, unlike the flush inside enqueue. An unknown device is answered OK,
    // as if its queue were already empty.
    if (it != devices_.end()) it->second.queue.clear();
    return grpc::Status::OK;
}

grpc::Status StandInStore::getQueue(const api::GetDeviceQueueItemsRequest& req,
                                    api::GetDeviceQueueItemsResponse& resp) const {
    std::string eui;
    if (auto st = ParseEui(req.dev_eui(), eui); !st.ok()) return st;
    // The queue is read by DevEUI alone: an unknown device has an empty queue.
    auto it = devices_.find(eui);
    if (it == devices_.end()) {
        resp.set_total_count(0);
        return grpc::Status::OK;
    }
    resp.set_total_count(static_cast<uint32_t>(it->second.queue.size()));
    // The total is set either way; count_only leaves out the items. They are given in the order
    // they were queued.
    if (!req.count_only()) {
        for (const auto& item : it->second.queue) *resp.add_result() = item;
    }
    return grpc::Status::OK;
}

// ---- DeviceProfileService ----

grpc::Status StandInStore::createDeviceProfile(const api::CreateDeviceProfileRequest& req,
                                               api::CreateDeviceProfileResponse& resp) {
    if (!req.has_device_profile()) return Invalid("device_profile is missing");
    api::DeviceProfile profile = req.device_profile();
    std::string tenantId;
    // The tenant is required here, so global profiles come into the store only through
    // addDeviceProfile.
    if (auto st = ParseUuid(profile.tenant_id(), "tenant_id", tenantId); !st.ok()) return st;
    if (!tenants_.count(tenantId)) return NotFound(tenantId);
    profile.set_tenant_id(tenantId);
    // An id in the request is replaced; the caller learns the new one from the response.
    profile.set_id(NewUuid());
    ProfileRec rec;
    rec.createdAt = rec.updatedAt = Now();
    rec.profile = profile;
    profiles_[profile.id()] = std::move(rec);
    resp.set_id(profile.id());
    return grpc::Status::OK;
}

grpc::Status StandInStore::getDeviceProfile(const api::GetDeviceProfileRequest& req,
                                            api::GetDeviceProfileResponse& resp) const {
    std::string id;
    if (auto st = ParseUuid(req.id(), "id", id); !st.ok()) return st;
    auto it = profiles_.find(id);
    if (it == profiles_.end()) return NotFound(id);
    *resp.mutable_device_profile() = it->second.profile;
    *resp.mutable_created_at() = it->second.createdAt;
    *resp.mutable_updated_at() = it->second.updatedAt;
    return grpc::Status::OK;
}

grpc::Status StandInStore::updateDeviceProfile(const api::UpdateDeviceProfileRequest& req) {
    if (!req.has_device_profile()) return Invalid("device_profile is missing");
    api::DeviceProfile profile = req.device_profile();
    std::string id;
    if (auto st = ParseUuid(profile.id(), "id", id); !st.ok()) return st;
    auto it = profiles_.find(id);
    if (it == profiles_.end()) return NotFound(id);
    // The owning tenant is fixed at creation.
    profile.set_id(id);
    // Taken from the stored profile, so a global profile stays global even if the request names a
    // tenant. This must happen before the assignment below overwrites the stored message.
    profile.set_tenant_id(it->second.profile.tenant_id());
    it->second.profile = profile;
    it->second.updatedAt = Now();
    return grpc::Status::OK;
}

grpc::Status StandInStore::deleteDeviceProfile(const api::DeleteDeviceProfileRequest& req) {
    std::string id;
    if (auto st = ParseUuid(req.id(), "id", id); !st.ok()) return st;
    if (!profiles_.count(id)) return NotFound(id);
    // The bridge never deletes a profile in use; refusing it here makes a call that would show.
    for (const auto& [eui, rec] : devices_) {
        if (rec.device.device_profile_id() == id) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "device profile is used by devices");
        }
    }
    profiles_.erase(id);
    return grpc::Status::OK;
}

grpc::Status StandInStore::listDeviceProfiles(const api::ListDeviceProfilesRequest& req,
                                              api::ListDeviceProfilesResponse& resp) const {
    std::string tenantId;
    // An empty tenant id is accepted only with global_only, and tenantId then stays empty for the
    // filter below.
    if (!req.tenant_id().empty()) {
        if (auto st = ParseUuid(req.tenant_id(), "tenant_id", tenantId); !st.ok()) return st;
    } else if (!req.global_only()) {
        return Invalid("tenant_id is required unless global_only is set");
    }
    std::vector<const ProfileRec*> found;
    for (const auto& [id, rec] : profiles_) {
        const auto& p = rec.profile;
        const bool global = p.tenant_id().empty();
        if (req.global_only() && !global) continue;
        // With a tenant given, this also drops the global profiles, since their empty tenant id
        // differs from it.
        if (req.tenant_only() && p.tenant_id() != tenantId) continue;
        // Without either flag, a tenant sees its own profiles and the global ones. For tenant A, a
        // store with one profile each of A, B and no tenant gives two.
        if (!global && p.tenant_id() != tenantId) continue;
        if (!req.device_id().empty() && p.device_id() != req.device_id()) continue;
        if (!req.search().empty() && !ContainsNoCase(p.name(), req.search())) continue;
        found.push_back(&rec);
    }
    // Equal names keep their id order here too, and global and tenant profiles are mixed by name.
    std::stable_sort(found.begin(), found.end(), [](const ProfileRec* a, const ProfileRec* b) {
        return a->profile.name() < b->profile.name();
    });
    resp.set_total_count(static_cast<uint32_t>(found.size()));
    for (const ProfileRec* rec : Page(found, req.limit(), req.offset())) {
        const auto& p = rec->profile;
        auto* item = resp.add_result();
        item->set_id(p.id());
        *item->mutable_created_at() = rec->createdAt;
        *item->mutable_updated_at() = rec->updatedAt;
        item->set_name(p.name());
        item->set_region(p.region());
        item->set_mac_version(p.mac_version());
        item->set_reg_params_revision(p.reg_params_revision());
        item->set_supports_otaa(p.supports_otaa());
        item->set_supports_class_b(p.supports_class_b());
        item->set_supports_class_c(p.supports_class_c());
        item->set_device_id(p.device_id());
        item->set_firmware_version(p.firmware_version());
    }
    return grpc::Status::OK;
}

}  // namespace qim::testing
