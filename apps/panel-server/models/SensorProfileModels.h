#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "bridge/model/ConfirmDownlinks.h"
#include "bridge/model/Mapping.h"
#include "foundation/logger/AbsLogger.h"

namespace api {
class DeviceProfile;
}
namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

class ThirdPartySensorProfileBundle;

// The id of a ChirpStack device profile, held lower-cased (ASCII letters only) however it was spelt, so
// that ids from requests match those ChirpStack stores.
class ProfileId : public AbsResultModel {
public:
    ProfileId() = default;
    explicit ProfileId(const std::string& text) : id_(Normalize(text)) {}
    ProfileId& operator=(const std::string& text);

    static std::string Normalize(const std::string& text);
    // Whether the text has the form of a ChirpStack id: a UUID, 36 characters with its four dashes or
    // its 32 hexadecimal digits alone.
    static bool HasIdForm(const std::string& text);
    // Always present: any text is an id (the form of a UUID is not checked).
    static std::optional<ProfileId> FromString(const std::string& text) { return ProfileId(text); }
    // For getField<ProfileId>.
    static std::optional<ProfileId> Validate(const std::string& text) { return ProfileId(text); }

    const std::string& getData() const { return id_; }
    bool operator==(const ProfileId& other) const { return id_ == other.id_; }
    nlohmann::json ToJson() const override;

private:
    std::string id_;
};

// The eight properties of a sensor profile without its id: the body of the creation routes and what a
// ChirpStack device profile of the tenant holds (the mapping travels in its description).
class SensorProfileCreationBase : public AbsResultModel {
public:
    SensorProfileCreationBase(std::string name, SensorType type, SensorJoinType joinType,
                              SensorClassType classType, LoraWanVersion loraWanVersion,
                              bridge::model::ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                              std::string jsonMapping);

    const std::string& getName() const { return name_; }
    const SensorType& getType() const { return type_; }
    const SensorJoinType& getJoinType() const { return joinType_; }
    const SensorClassType& getClassType() const { return classType_; }
    const LoraWanVersion& getLoraWanVersion() const { return loraWanVersion_; }
    const bridge::model::ConfirmDownlinks& getConfirmDownlinks() const { return confirmDownlinks_; }
    const std::string& getJsCodecs() const { return jsCodecs_; }
    const std::string& getJsonMapping() const { return jsonMapping_; }

    nlohmann::json ToJson() const override;
    // Writes the properties into the message; other fields (region among them) stay as they were.
    // Throws std::invalid_argument "Unknown type" for a brand other than the two.
    virtual void ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const;

    // Each refusal is one WARN line (and the enumeration's own warning); a missing "confirmDownlinks"
    // is accepted as false.
    static std::optional<SensorProfileCreationBase> FromJsonObject(const foundation::JsonValue& body,
                                                                   const foundation::AbsLogger& logger);
    // Nothing only when the MAC version is not one of the six.
    static std::optional<SensorProfileCreationBase> FromChirpStack(const api::DeviceProfile& profile,
                                                                   const foundation::AbsLogger& logger);
    // The mapping parsed for the profile's brand; nothing when it does not parse (the parser logs why).
    std::optional<std::vector<bridge::model::Mapping>> getMappings(const foundation::AbsLogger& logger) const;

private:
    std::string name_;
    SensorType type_;
    SensorJoinType joinType_;
    SensorClassType classType_;
    LoraWanVersion loraWanVersion_;
    bridge::model::ConfirmDownlinks confirmDownlinks_;
    std::string jsCodecs_;
    std::string jsonMapping_;
};

// "SensorProfileCreationBase {" and one line per property; the codec and the mapping cut at 255
// characters (then "...").
std::ostream& operator<<(std::ostream& out, const SensorProfileCreationBase& profile);

// The regional-parameters revision of a full profile.
class SensorProfileDataBase {
public:
    explicit SensorProfileDataBase(RegionalParameters regionalParameters)
        : regionalParameters_(std::move(regionalParameters)) {}
    SensorProfileDataBase(const SensorProfileDataBase&) = default;
    SensorProfileDataBase& operator=(const SensorProfileDataBase&) = default;
    virtual ~SensorProfileDataBase() = default;

    const RegionalParameters& getRegionalParameters() const { return regionalParameters_; }

    // Sets reg_params_revision.
    virtual void ToChirpStack(api::DeviceProfile& profile) const;
    void addToJson(nlohmann::json& object) const;

    static std::optional<SensorProfileDataBase> FromJsonObject(const foundation::JsonValue& body,
                                                               const foundation::AbsLogger& logger);
    static std::optional<SensorProfileDataBase> FromChirpStack(const api::DeviceProfile& profile,
                                                               const foundation::AbsLogger& logger);

private:
    RegionalParameters regionalParameters_;
};

// The body of the profile creation and update routes: the eight properties and the revision.
class SensorProfileCreation : public SensorProfileCreationBase, public SensorProfileDataBase {
public:
    SensorProfileCreation(SensorProfileCreationBase base, RegionalParameters regionalParameters)
        : SensorProfileCreationBase(std::move(base)), SensorProfileDataBase(std::move(regionalParameters)) {}
    SensorProfileCreation(std::string name, SensorType type, SensorJoinType joinType,
                          SensorClassType classType, LoraWanVersion loraWanVersion,
                          bridge::model::ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                          std::string jsonMapping, RegionalParameters regionalParameters);

    nlohmann::json ToJson() const override;
    using SensorProfileDataBase::ToChirpStack;
    void ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const override;

    // A SensorProfileCreation, a plain SensorProfileCreationBase when the revision is missing or
    // refused, or null.
    static std::unique_ptr<SensorProfileCreationBase> FromJsonObject(const foundation::JsonValue& body,
                                                                     const foundation::AbsLogger& logger);
    // An imported third-party profile as its bundle's files give it; nothing is checked here. Defined
    // with the bundles (panel_profile_bundle), which callers link.
    static SensorProfileCreation FromThirdPartyBundle(const ThirdPartySensorProfileBundle& bundle);
};

// A profile that exists in ChirpStack: the eight properties and its id; the entry of profile lists.
class SensorProfileItem : public AbsItemModel, public SensorProfileCreationBase {
public:
    SensorProfileItem(ProfileId id, std::string name, SensorType type, SensorJoinType joinType,
                      SensorClassType classType, LoraWanVersion loraWanVersion,
                      bridge::model::ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                      std::string jsonMapping);
    SensorProfileItem(SensorProfileCreationBase base, ProfileId id)
        : SensorProfileCreationBase(std::move(base)), id_(std::move(id)) {}

    const std::string& getId() const override { return id_.getData(); }
    const ProfileId& getProfileId() const { return id_; }

    // The properties, then the id.
    void ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const override;
    nlohmann::json ToJson() const override;

    // Null (WARN) when the profile cannot be read as a sensor profile.
    static std::unique_ptr<SensorProfileItem> FromChirpStack(const api::DeviceProfile& profile,
                                                             const foundation::AbsLogger& logger);
    static std::optional<SensorProfileItem> FromJsonObject(const foundation::JsonValue& body,
                                                           const foundation::AbsLogger& logger);

private:
    ProfileId id_;
};

// A full profile: an item with its regional-parameters revision.
class SensorProfileData : public SensorProfileItem, public SensorProfileDataBase {
public:
    SensorProfileData(ProfileId id, std::string name, SensorType type, SensorJoinType joinType,
                      SensorClassType classType, LoraWanVersion loraWanVersion,
                      bridge::model::ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                      std::string jsonMapping, RegionalParameters regionalParameters);
    SensorProfileData(SensorProfileItem item, RegionalParameters regionalParameters)
        : SensorProfileItem(std::move(item)), SensorProfileDataBase(std::move(regionalParameters)) {}

    using SensorProfileDataBase::ToChirpStack;
    void ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const override;
    nlohmann::json ToJson() const override;

    // A SensorProfileData; a plain SensorProfileItem when the revision is not supported; null when the
    // profile is no sensor profile at all.
    static std::unique_ptr<SensorProfileItem> FromChirpStack(const api::DeviceProfile& profile,
                                                             const foundation::AbsLogger& logger);
    // A SensorProfileData; a plain SensorProfileItem without a usable revision; null otherwise.
    static std::unique_ptr<SensorProfileItem> FromJsonObject(const foundation::JsonValue& body,
                                                             const foundation::AbsLogger& logger);
    // One of the maker's shipped profiles: OTAA, class A, no id yet (ChirpStack gives it one).
    static std::unique_ptr<SensorProfileData> Create(std::string name, SensorType type,
                                                     LoraWanVersion loraWanVersion,
                                                     bridge::model::ConfirmDownlinks confirmDownlinks,
                                                     std::string jsCodecs, std::string jsonMapping,
                                                     RegionalParameters regionalParameters);
};

// The profile list body, ordered by id.
class SensorProfileList : public AbsResultListModel<SensorProfileItem> {
public:
    SensorProfileList() = default;
    explicit SensorProfileList(std::vector<Item> items) : AbsResultListModel(std::move(items)) {}
};

// The answer of a profile bundle import: the profiles created and the bundles refused, in upload order.
class SensorProfilesImportResultData : public AbsResultModel {
public:
    SensorProfilesImportResultData(std::vector<std::shared_ptr<const SensorProfileItem>> imported,
                                   std::vector<ClientErrorData> rejected)
        : imported_(std::move(imported)), rejected_(std::move(rejected)) {}

    const std::vector<std::shared_ptr<const SensorProfileItem>>& getImported() const { return imported_; }
    const std::vector<ClientErrorData>& getRejected() const { return rejected_; }

    nlohmann::json ToJson() const override;

private:
    std::vector<std::shared_ptr<const SensorProfileItem>> imported_;
    std::vector<ClientErrorData> rejected_;
};

// The parsed mapping of each profile of a list, parsed on first demand and kept: an export over many
// sensors parses each profile's mapping at most once. One object serves one export, on one thread.
class SensorProfilesMappings {
public:
    using Mappings = std::vector<bridge::model::Mapping>;

    // Keyed by id; null entries are skipped and the first of two profiles with the same id stays.
    explicit SensorProfilesMappings(const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles);
    virtual ~SensorProfilesMappings() = default;

    // The profile's mappings, owned by this object; null for an unknown profile (one warning per id) or a
    // mapping that does not parse (its reason logged once).
    const Mappings* getMappings(const std::string& profileId, const foundation::AbsLogger& logger);

private:
    std::unordered_map<std::string, std::shared_ptr<const SensorProfileItem>> profiles_;
    std::unordered_map<std::string, std::optional<Mappings>> cache_;
};

}  // namespace qim::panel
