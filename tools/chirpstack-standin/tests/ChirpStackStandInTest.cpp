// The stand-in over loopback, called through plain generated gRPC stubs as the gateway calls ChirpStack.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <thread>

#include "api/application.grpc.pb.h"
#include "api/device.grpc.pb.h"
#include "api/device_profile.grpc.pb.h"
#include "api/tenant.grpc.pb.h"
#include "testing/WaitFor.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace {

using google::protobuf::Empty;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using grpc::ClientContext;
using grpc::Status;
using grpc::StatusCode;
using qim::testing::ChirpStackStandIn;

constexpr const char* kToken = "test-token-0123";
constexpr const char* kDevEui = "0102030405060708";
// Has letters among its digits, so its upper-case form differs and can show whether an id is
// matched regardless of case.
constexpr const char* kOtherEui = "a1b2c3d4e5f60718";
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

// Members are public so that the tables of calls below can reach the stubs.
class StandInTest : public ::testing::Test {
public:
    // googletest builds a new fixture for each test, so every test has a server and a state of its
    // own. The server is started before the channel is made, because target() has to name the port
    // that was really bound. The four stubs share that one channel.
    void SetUp() override {
        ASSERT_TRUE(standIn_.start());
        ASSERT_GT(standIn_.port(), 0);
        seed();
        auto channel = grpc::CreateChannel(standIn_.target(), grpc::InsecureChannelCredentials());
        tenants_ = api::TenantService::NewStub(channel);
        apps_ = api::ApplicationService::NewStub(channel);
        devices_ = api::DeviceService::NewStub(channel);
        profiles_ = api::DeviceProfileService::NewStub(channel);
    }

    // Fills the state by direct calls instead of RPCs, in the order of the references: the
    // tenant's id goes into the application and the profile, and their ids go into the device. The
    // result is one tenant, one application, one profile and one device without keys. Tests below
    // build on exactly this, for example in their totals and in the refusals for missing keys.
    void seed() {
        api::Tenant tenant;
        tenant.set_name("ChirpStack");
        tenantId_ = standIn_.addTenant(tenant);
        api::Application app;
        app.set_name("app");
        app.set_tenant_id(tenantId_);
        appId_ = standIn_.addApplication(app);
        api::DeviceProfile profile;
        profile.set_name("sensor-a");
        profile.set_tenant_id(tenantId_);
        profileId_ = standIn_.addDeviceProfile(profile);
        api::Device device;
        device.set_dev_eui(kDevEui);
        device.set_name("first");
        device.set_application_id(appId_);
        device.set_device_profile_id(profileId_);
        standIn_.addDevice(device);
    }

    // A call context as the gateway makes it: the token in "authorization".
    static std::unique_ptr<ClientContext> Authorized() {
        // A ClientContext serves a single call and can be neither copied nor moved, hence a new
        // one on the heap each time. In calls written as Authorized().get() the temporary lives
        // until the end of the full expression, which covers the blocking call.
        auto ctx = std::make_unique<ClientContext>();
        ctx->AddMetadata("authorization", std::string("Bearer ") + kToken);
        return ctx;
    }

    // A profile of the tenant that no device uses, which may be deleted.
    std::string unusedProfile() {
        api::DeviceProfile profile;
        profile.set_tenant_id(tenantId_);
        profile.set_name("unused");
        return standIn_.addDeviceProfile(profile);
    }

    // Declared before the stubs, so it is destroyed after them.
    ChirpStackStandIn standIn_{kToken};
    std::string tenantId_, appId_, profileId_;
    std::unique_ptr<api::TenantService::Stub> tenants_;
    std::unique_ptr<api::ApplicationService::Stub> apps_;
    std::unique_ptr<api::DeviceService::Stub> devices_;
    std::unique_ptr<api::DeviceProfileService::Stub> profiles_;
};

// One RPC: what to send and how to send it, so that the journal can be compared with what went out.
struct RpcCase {
    // The full gRPC name, "/package.Service/Method", in the form in which the journal records it
    // and injections are addressed.
    std::string method;
    // Runs the call on the given fixture and returns its status with the request that was sent.
    // Holding the request as a base Message lets one table mix all request types.
    std::function<std::pair<Status, std::shared_ptr<Message>>(StandInTest*)> call;
};

// Expands to a lambda that makes an empty ReqType, runs fill on it and calls Rpc on the fixture's
// stub: tenants and List become t->tenants_->List. fill can use req and t. It is one macro
// argument, so several setters are joined with commas inside an extra pair of parentheses. The
// response is dropped, since the table is about the status and the journal.
#define STANDIN_RPC(stub, Rpc, ReqType, RespType, fill)                    \
    [](StandInTest* t) {                                                   \
        auto req = std::make_shared<ReqType>();                            \
        fill;                                                              \
        RespType resp;                                                     \
        auto ctx = StandInTest::Authorized();                              \
        Status st = t->stub##_->Rpc(ctx.get(), *req, &resp);               \
        return std::make_pair(st, std::static_pointer_cast<Message>(req)); \
    }

// Sends each RPC in the table once and compares its journal entry with what went out. The cases
// share one state, so their order matters: kOtherEui is created before its keys, activation and
// queue items, and the nonces are flushed while the keys exist. The last case deletes a profile
// made for the purpose, because the fixture's profile is still used by kDevEui and its deletion
// would be refused.
TEST_F(StandInTest, EveryRpcIsAnsweredAndJournaled) {
    // In an order the state allows: what is created is then read, changed and removed.
    const std::vector<RpcCase> cases = {
        {"/api.TenantService/List",
         STANDIN_RPC(tenants, List, api::ListTenantsRequest, api::ListTenantsResponse, req->set_limit(1))},
        {"/api.ApplicationService/List",
         STANDIN_RPC(apps, List, api::ListApplicationsRequest, api::ListApplicationsResponse,
                     (req->set_limit(1), req->set_tenant_id(t->tenantId_)))},
        {"/api.ApplicationService/Create",
         STANDIN_RPC(apps, Create, api::CreateApplicationRequest, api::CreateApplicationResponse,
                     (req->mutable_application()->set_name("second"),
                      req->mutable_application()->set_tenant_id(t->tenantId_)))},
        {"/api.DeviceProfileService/Create",
         STANDIN_RPC(profiles, Create, api::CreateDeviceProfileRequest, api::CreateDeviceProfileResponse,
                     (req->mutable_device_profile()->set_name("sensor-b"),
                      req->mutable_device_profile()->set_tenant_id(t->tenantId_)))},
        {"/api.DeviceProfileService/Get",
         STANDIN_RPC(profiles, Get, api::GetDeviceProfileRequest, api::GetDeviceProfileResponse,
                     req->set_id(t->profileId_))},
        {"/api.DeviceProfileService/Update",
         STANDIN_RPC(profiles, Update, api::UpdateDeviceProfileRequest, Empty,
                     (req->mutable_device_profile()->set_id(t->profileId_),
                      req->mutable_device_profile()->set_name("sensor-a2")))},
        {"/api.DeviceProfileService/List",
         STANDIN_RPC(profiles, List, api::ListDeviceProfilesRequest, api::ListDeviceProfilesResponse,
                     (req->set_tenant_id(t->tenantId_), req->set_tenant_only(true)))},
        {"/api.DeviceService/Create",
         STANDIN_RPC(
             devices, Create, api::CreateDeviceRequest, Empty,
             (req->mutable_device()->set_dev_eui(kOtherEui), req->mutable_device()->set_name("second"),
              req->mutable_device()->set_application_id(t->appId_),
              req->mutable_device()->set_device_profile_id(t->profileId_)))},
        {"/api.DeviceService/Get", STANDIN_RPC(devices, Get, api::GetDeviceRequest, api::GetDeviceResponse,
                                               req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/Update",
         STANDIN_RPC(
             devices, Update, api::UpdateDeviceRequest, Empty,
             (req->mutable_device()->set_dev_eui(kOtherEui), req->mutable_device()->set_name("renamed"),
              req->mutable_device()->set_device_profile_id(t->profileId_)))},
        {"/api.DeviceService/List",
         STANDIN_RPC(
             devices, List, api::ListDevicesRequest, api::ListDevicesResponse,
             (req->set_application_id(t->appId_), req->set_order_by(api::ListDevicesRequest::DEV_EUI)))},
        {"/api.DeviceService/CreateKeys",
         STANDIN_RPC(devices, CreateKeys, api::CreateDeviceKeysRequest, Empty,
                     (req->mutable_device_keys()->set_dev_eui(kOtherEui),
                      req->mutable_device_keys()->set_nwk_key(kKey)))},
        {"/api.DeviceService/GetKeys", STANDIN_RPC(devices, GetKeys, api::GetDeviceKeysRequest,
                                                   api::GetDeviceKeysResponse, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/FlushDevNonces", STANDIN_RPC(devices, FlushDevNonces, api::FlushDevNoncesRequest,
                                                          Empty, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/UpdateKeys",
         STANDIN_RPC(
             devices, UpdateKeys, api::UpdateDeviceKeysRequest, Empty,
             (req->mutable_device_keys()->set_dev_eui(kOtherEui),
              req->mutable_device_keys()->set_nwk_key(kKey), req->mutable_device_keys()->set_app_key(kKey)))},
        {"/api.DeviceService/Activate",
         STANDIN_RPC(devices, Activate, api::ActivateDeviceRequest, Empty,
                     (req->mutable_device_activation()->set_dev_eui(kOtherEui),
                      req->mutable_device_activation()->set_dev_addr("01020304")))},
        {"/api.DeviceService/GetActivation",
         STANDIN_RPC(devices, GetActivation, api::GetDeviceActivationRequest,
                     api::GetDeviceActivationResponse, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/Enqueue",
         STANDIN_RPC(
             devices, Enqueue, api::EnqueueDeviceQueueItemRequest, api::EnqueueDeviceQueueItemResponse,
             (req->mutable_queue_item()->set_dev_eui(kOtherEui), req->mutable_queue_item()->set_f_port(1),
              (*req->mutable_queue_item()->mutable_object()->mutable_fields())["x"].set_number_value(2)))},
        {"/api.DeviceService/GetQueue",
         STANDIN_RPC(devices, GetQueue, api::GetDeviceQueueItemsRequest, api::GetDeviceQueueItemsResponse,
                     req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/FlushQueue",
         STANDIN_RPC(devices, FlushQueue, api::FlushDeviceQueueRequest, Empty, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/DeleteKeys",
         STANDIN_RPC(devices, DeleteKeys, api::DeleteDeviceKeysRequest, Empty, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceService/Delete",
         STANDIN_RPC(devices, Delete, api::DeleteDeviceRequest, Empty, req->set_dev_eui(kOtherEui))},
        {"/api.DeviceProfileService/Delete", STANDIN_RPC(profiles, Delete, api::DeleteDeviceProfileRequest,
                                                         Empty, req->set_id(t->unusedProfile()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Emptied for each case, so that a size of 1 afterwards means this call added one entry.
        // In the last case unusedProfile() runs after this line, so the check also shows that
        // adding a profile directly leaves no entry.
        standIn_.clearJournal();
        const auto [status, sent] = c.call(this);
        EXPECT_EQ(status.error_code(), StatusCode::OK) << status.error_message();
        const auto journal = standIn_.journal();
        // Fatal, because the checks below index entry 0.
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].method, c.method);
        EXPECT_TRUE(journal[0].completed);
        EXPECT_EQ(journal[0].status, StatusCode::OK);
        // The journal holds a list of values, since metadata may repeat a key; a proper call has
        // exactly one.
        EXPECT_EQ(journal[0].authorization, std::vector<std::string>{std::string("Bearer ") + kToken});
        ASSERT_NE(journal[0].request, nullptr);
        // Compares field by field through reflection, which works on base Message references as
        // long as both have the same type. On a mismatch the journaled request is printed.
        EXPECT_TRUE(MessageDifferencer::Equals(*journal[0].request, *sent))
            << journal[0].request->DebugString();
    }
}

TEST_F(StandInTest, CallsChangeAndAnswerTheState) {
    // What the listed calls did is visible both through the API and in the stand-in's state.
    api::GetDeviceResponse got;
    api::GetDeviceRequest get;
    get.set_dev_eui("0102030405060708");
    ASSERT_TRUE(devices_->Get(Authorized().get(), get, &got).ok());
    EXPECT_EQ(got.device().name(), "first");
    EXPECT_EQ(got.device().application_id(), appId_);

    api::CreateDeviceKeysRequest keys;
    keys.mutable_device_keys()->set_dev_eui("0102030405060708");
    keys.mutable_device_keys()->set_nwk_key(kKey);
    Empty empty;
    ASSERT_TRUE(devices_->CreateKeys(Authorized().get(), keys, &empty).ok());
    // Checked for a value first, because the next line dereferences the optional.
    ASSERT_TRUE(standIn_.deviceKeys(kDevEui).has_value());
    EXPECT_EQ(standIn_.deviceKeys(kDevEui)->nwk_key(), kKey);

    api::FlushDevNoncesRequest flush;
    flush.set_dev_eui(kDevEui);
    ASSERT_TRUE(devices_->FlushDevNonces(Authorized().get(), flush, &empty).ok());
    EXPECT_EQ(standIn_.devNonceFlushes(kDevEui), 1);

    // The queue item id comes from the server, whatever the caller put in.
    api::EnqueueDeviceQueueItemRequest enq;
    enq.mutable_queue_item()->set_id("caller-id");
    enq.mutable_queue_item()->set_dev_eui(kDevEui);
    enq.mutable_queue_item()->set_f_port(1);
    enq.mutable_queue_item()->set_confirmed(true);
    api::EnqueueDeviceQueueItemResponse enqResp;
    ASSERT_TRUE(devices_->Enqueue(Authorized().get(), enq, &enqResp).ok());
    EXPECT_NE(enqResp.id(), "caller-id");
    // The text form of a UUID has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(enqResp.id().size(), 36u);
    ASSERT_EQ(standIn_.queue(kDevEui).size(), 1u);
    EXPECT_EQ(standIn_.queue(kDevEui)[0].id(), enqResp.id());
    EXPECT_TRUE(standIn_.queue(kDevEui)[0].confirmed());

    api::GetDeviceQueueItemsRequest count;
    count.set_dev_eui(kDevEui);
    // Asks for the number alone: the total is 1, but no item comes back. A caller must not take
    // the empty result for an empty queue.
    count.set_count_only(true);
    api::GetDeviceQueueItemsResponse countResp;
    ASSERT_TRUE(devices_->GetQueue(Authorized().get(), count, &countResp).ok());
    EXPECT_EQ(countResp.total_count(), 1u);
    EXPECT_EQ(countResp.result_size(), 0);

    // flush_queue drops what has not gone out, but a pending item stays.
    api::DeviceQueueItem pending;
    pending.set_dev_eui(kDevEui);
    pending.set_f_port(3);
    pending.set_is_pending(true);
    // The queue now holds the item from the first Enqueue and this pending one. The next Enqueue
    // flushes the first, keeps the pending one and appends its own, which gives 2 items with the
    // pending one in front.
    const std::string pendingId = standIn_.addQueueItem(pending);
    // The request is otherwise the one sent before, so the flush happens ahead of the append: the
    // new item itself survives it.
    enq.set_flush_queue(true);
    ASSERT_TRUE(devices_->Enqueue(Authorized().get(), enq, &enqResp).ok());
    const auto queue = standIn_.queue(kDevEui);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].id(), pendingId);
    EXPECT_EQ(queue[1].id(), enqResp.id());
}

// Checks paging, totals and filters of the listings. Together with the fixture's device there are
// four, which sort by DevEUI as ...01, ...aa, ...ff and 0102030405060708. Offset 1 skips the first
// and limit 2 returns ...aa and ...ff, while the total still counts all four.
TEST_F(StandInTest, ListsPageAndCountLikeChirpStack) {
    // Added out of order, so that the expected page comes out only if the listing really sorts.
    for (const char* eui : {"00000000000000ff", "0000000000000001", "00000000000000aa"}) {
        api::Device d;
        d.set_dev_eui(eui);
        d.set_name(std::string("n-") + eui);
        d.set_application_id(appId_);
        d.set_device_profile_id(profileId_);
        standIn_.addDevice(d);
    }
    api::ListDevicesRequest req;
    req.set_application_id(appId_);
    req.set_order_by(api::ListDevicesRequest::DEV_EUI);
    req.set_limit(2);
    req.set_offset(1);
    api::ListDevicesResponse resp;
    ASSERT_TRUE(devices_->List(Authorized().get(), req, &resp).ok());
    EXPECT_EQ(resp.total_count(), 4u);
    ASSERT_EQ(resp.result_size(), 2);
    EXPECT_EQ(resp.result(0).dev_eui(), "00000000000000aa");
    EXPECT_EQ(resp.result(1).dev_eui(), "00000000000000ff");
    // The device itself stores just the profile's id; the listing looks the name up.
    EXPECT_EQ(resp.result(1).device_profile_name(), "sensor-a");

    // Limit 0 is how callers count: the total without items.
    req.set_limit(0);
    req.set_offset(0);
    // Cleared so that nothing left from the previous answer can satisfy the checks.
    resp.Clear();
    ASSERT_TRUE(devices_->List(Authorized().get(), req, &resp).ok());
    EXPECT_EQ(resp.total_count(), 4u);
    EXPECT_EQ(resp.result_size(), 0);

    // tenant_only leaves ChirpStack's global profiles out.
    api::DeviceProfile global;
    // No tenant id is set, and that is what makes the profile a global one.
    global.set_name("global");
    standIn_.addDeviceProfile(global);
    api::ListDeviceProfilesRequest plist;
    plist.set_tenant_id(tenantId_);
    plist.set_limit(10);
    api::ListDeviceProfilesResponse presp;
    ASSERT_TRUE(profiles_->List(Authorized().get(), plist, &presp).ok());
    // Both the tenant's sensor-a and the global profile are counted here; with tenant_only set,
    // sensor-a alone remains.
    EXPECT_EQ(presp.total_count(), 2u);
    plist.set_tenant_only(true);
    presp.Clear();
    ASSERT_TRUE(profiles_->List(Authorized().get(), plist, &presp).ok());
    ASSERT_EQ(presp.total_count(), 1u);
    EXPECT_EQ(presp.result(0).name(), "sensor-a");
}

// Pairs calls that must fail with the code each has to return. They all run against the state
// seed() left, and since each is expected to be refused, a case does not depend on those before
// it. A new case that succeeds would change the state for the rest.
TEST_F(StandInTest, RefusalsCarryChirpStacksStatusCodes) {
    struct Case {
        std::string name;
        std::function<Status(StandInTest*)> call;
        StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"unknown device",
         [](StandInTest* t) {
             api::GetDeviceRequest r;
             r.set_dev_eui("ffffffffffffffff");
             api::GetDeviceResponse resp;
             return t->devices_->Get(Authorized().get(), r, &resp);
         },
         StatusCode::NOT_FOUND},
        {"device created twice",
         [](StandInTest* t) {
             // The same EUI as kDevEui, which seed() has already added, so a single Create is
             // enough to collide.
             api::CreateDeviceRequest r;
             r.mutable_device()->set_dev_eui("0102030405060708");
             r.mutable_device()->set_application_id(t->appId_);
             r.mutable_device()->set_device_profile_id(t->profileId_);
             Empty e;
             return t->devices_->Create(Authorized().get(), r, &e);
         },
         StatusCode::ALREADY_EXISTS},
        {"create without device",
         [](StandInTest* t) {
             Empty e;
             // Sends a request in which the device message is not set at all.
             return t->devices_->Create(Authorized().get(), api::CreateDeviceRequest(), &e);
         },
         StatusCode::INVALID_ARGUMENT},
        {"malformed DevEUI",
         [](StandInTest* t) {
             api::DeleteDeviceRequest r;
             // Eight hex digits, where a DevEUI has sixteen. The answer is INVALID_ARGUMENT
             // instead of NOT_FOUND, so the format is judged before the device is looked up.
             r.set_dev_eui("01020304");
             Empty e;
             return t->devices_->Delete(Authorized().get(), r, &e);
         },
         StatusCode::INVALID_ARGUMENT},
        {"enqueue without item",
         [](StandInTest* t) {
             api::EnqueueDeviceQueueItemResponse resp;
             return t->devices_->Enqueue(Authorized().get(), api::EnqueueDeviceQueueItemRequest(), &resp);
         },
         StatusCode::INVALID_ARGUMENT},
        {"keys for unknown device",
         [](StandInTest* t) {
             api::CreateDeviceKeysRequest r;
             // Well formed but not registered, so the refusal comes from the lookup: keys cannot
             // be stored ahead of their device.
             r.mutable_device_keys()->set_dev_eui("ffffffffffffffff");
             r.mutable_device_keys()->set_nwk_key(kKey);
             Empty e;
             return t->devices_->CreateKeys(Authorized().get(), r, &e);
         },
         StatusCode::NOT_FOUND},
        {"no keys to read",
         [](StandInTest* t) {
             api::GetDeviceKeysRequest r;
             // The device exists but has no keys. NOT_FOUND refers to the keys here, so a caller
             // cannot conclude from it that the device is missing.
             r.set_dev_eui(kDevEui);
             api::GetDeviceKeysResponse resp;
             return t->devices_->GetKeys(Authorized().get(), r, &resp);
         },
         StatusCode::NOT_FOUND},
        {"no nonces to flush without keys",
         [](StandInTest* t) {
             api::FlushDevNoncesRequest r;
             // Relies on seed() giving the device no keys; once keys exist the same call succeeds,
             // as CallsChangeAndAnswerTheState shows.
             r.set_dev_eui(kDevEui);
             Empty e;
             return t->devices_->FlushDevNonces(Authorized().get(), r, &e);
         },
         StatusCode::NOT_FOUND},
        {"unknown profile",
         [](StandInTest* t) {
             api::GetDeviceProfileRequest r;
             // Has the form of a UUID, so it passes the format check and fails in the lookup,
             // unlike "tenant-1" in the last case.
             r.set_id("00000000-0000-4000-8000-000000000000");
             api::GetDeviceProfileResponse resp;
             return t->profiles_->Get(Authorized().get(), r, &resp);
         },
         StatusCode::NOT_FOUND},
        {"profile that a device uses",
         [](StandInTest* t) {
             api::DeleteDeviceProfileRequest r;
             // The fixture's device refers to this profile; deleting it would leave that device
             // with an id that leads nowhere.
             r.set_id(t->profileId_);
             Empty e;
             return t->profiles_->Delete(Authorized().get(), r, &e);
         },
         StatusCode::FAILED_PRECONDITION},
        {"tenant id not a UUID",
         [](StandInTest* t) {
             api::ListApplicationsRequest r;
             r.set_tenant_id("tenant-1");
             api::ListApplicationsResponse resp;
             return t->apps_->List(Authorized().get(), r, &resp);
         },
         StatusCode::INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(this).error_code(), c.expected);
    }
}

// A call passes with exactly one authorization value that equals "Bearer " plus the token; the
// table departs from that in one way per case. Create is the call used because a request that
// slipped through would leave a device behind. All cases can use the same EUI, since none of them
// may create it.
TEST_F(StandInTest, CallsWithoutTheRightTokenAreUnauthenticated) {
    struct Case {
        std::string name;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {"no authorization", {}},
        {"wrong token", {"Bearer other-token"}},
        {"token without Bearer", {kToken}},
        {"token as a prefix", {std::string("Bearer ") + kToken + "x"}},
        {"empty bearer", {"Bearer "}},
        {"token given twice", {std::string("Bearer ") + kToken, std::string("Bearer ") + kToken}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.clearJournal();
        ClientContext ctx;
        // AddMetadata appends and does not replace, so two entries under one key travel as two
        // values. The case with an empty list sends no authorization at all.
        for (const auto& v : c.values) ctx.AddMetadata("authorization", v);
        api::CreateDeviceRequest r;
        r.mutable_device()->set_dev_eui(kOtherEui);
        r.mutable_device()->set_application_id(appId_);
        r.mutable_device()->set_device_profile_id(profileId_);
        Empty e;
        EXPECT_EQ(devices_->Create(&ctx, r, &e).error_code(), StatusCode::UNAUTHENTICATED);
        // The refusal has to come before the handler acts, not just show in the status.
        EXPECT_FALSE(standIn_.device(kOtherEui).has_value());
        const auto journal = standIn_.journal();
        ASSERT_EQ(journal.size(), 1u);
        // Refused calls are journaled too, with their values as sent, down to an empty list for a
        // call that carried none.
        EXPECT_EQ(journal[0].authorization, c.values);
        EXPECT_EQ(journal[0].status, StatusCode::UNAUTHENTICATED);
    }
}

TEST_F(StandInTest, JournalKeepsEveryAuthorizationValue) {
    // A refused call still shows each value it carried, so a test can tell a doubled token.
    auto ctx = Authorized();
    // Authorized() has already added the same value, so both copies are right and the call is
    // refused for their number alone.
    ctx->AddMetadata("authorization", std::string("Bearer ") + kToken);
    api::ListTenantsRequest r;
    api::ListTenantsResponse resp;
    EXPECT_EQ(tenants_->List(ctx.get(), r, &resp).error_code(), StatusCode::UNAUTHENTICATED);
    const auto calls = standIn_.calls("/api.TenantService/List");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].authorization.size(), 2u);
    // requestAs gives a null pointer when the recorded request is of another type than the one
    // asked for, so the result has to be checked before use.
    ASSERT_NE(calls[0].requestAs<api::ListTenantsRequest>(), nullptr);
    EXPECT_EQ(calls[0].requestAs<api::GetDeviceRequest>(), nullptr);
}

// Covers injections by method name, first with a count and then without. With count 1 the first
// Create fails as injected and an identical second one goes through. Without a count the failure
// repeats until clearInjections().
TEST_F(StandInTest, InjectedStatusReachesTheCallerForTheGivenNumberOfCalls) {
    standIn_.injectStatus("/api.DeviceService/Create", StatusCode::UNAVAILABLE, "maintenance", 1);
    api::CreateDeviceRequest r;
    r.mutable_device()->set_dev_eui(kOtherEui);
    r.mutable_device()->set_application_id(appId_);
    r.mutable_device()->set_device_profile_id(profileId_);
    Empty e;
    const Status first = devices_->Create(Authorized().get(), r, &e);
    EXPECT_EQ(first.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(first.error_message(), "maintenance");
    EXPECT_FALSE(standIn_.device(kOtherEui).has_value());  // an injected failure changes nothing

    // Succeeding with the same DevEUI also confirms that the failed attempt stored nothing,
    // because a second creation would be ALREADY_EXISTS.
    EXPECT_TRUE(devices_->Create(Authorized().get(), r, &e).ok());
    EXPECT_TRUE(standIn_.device(kOtherEui).has_value());

    // Other methods are untouched by an injection, and a persistent one lasts until cleared.
    standIn_.injectStatus("/api.DeviceService/Get", StatusCode::INTERNAL, "db down");
    api::GetDeviceRequest get;
    get.set_dev_eui(kOtherEui);
    api::GetDeviceResponse resp;
    EXPECT_EQ(devices_->Get(Authorized().get(), get, &resp).error_code(), StatusCode::INTERNAL);
    // Called a second time because the injection was given no count: one failure could not tell a
    // lasting injection from a single one.
    EXPECT_EQ(devices_->Get(Authorized().get(), get, &resp).error_code(), StatusCode::INTERNAL);
    api::ListTenantsResponse tresp;
    // Sent while the Get injection is still in force, to show that a different method is answered
    // normally.
    EXPECT_TRUE(tenants_->List(Authorized().get(), api::ListTenantsRequest(), &tresp).ok());
    standIn_.clearInjections();
    EXPECT_TRUE(devices_->Get(Authorized().get(), get, &resp).ok());
}

// An injection can be tied to the id a request names, and then strikes only calls for that object.
// The id is injected in upper case while the requests carry it as addDeviceProfile() returned it,
// so the match has to ignore case.
TEST_F(StandInTest, InjectedStatusForOneObjectLeavesTheOthersAlone) {
    api::DeviceProfile other;
    other.set_name("sensor-b");
    other.set_tenant_id(tenantId_);
    (*other.mutable_tags())["BRAND"] = "TAVRIN";
    const std::string otherId = standIn_.addDeviceProfile(other);
    std::string upper = profileId_;
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    standIn_.injectStatusFor("/api.DeviceProfileService/Get", upper, StatusCode::INTERNAL, "broken row", 1);

    api::GetDeviceProfileRequest get;
    api::GetDeviceProfileResponse resp;
    get.set_id(otherId);
    // Goes first on purpose. If a call for another profile used up the injection's single count,
    // the refusal expected below would not come.
    ASSERT_TRUE(profiles_->Get(Authorized().get(), get, &resp).ok());
    EXPECT_EQ(resp.device_profile().tags().at("BRAND"), "TAVRIN");  // tags kept as given
    get.set_id(profileId_);
    const Status refused = profiles_->Get(Authorized().get(), get, &resp);
    EXPECT_EQ(refused.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(refused.error_message(), "broken row");
    EXPECT_TRUE(profiles_->Get(Authorized().get(), get, &resp).ok());  // only once

    // The listing searches names, and each profile's devices are counted by a device listing.
    api::ListDeviceProfilesRequest list;
    list.set_tenant_id(tenantId_);
    // The stored name is "sensor-b", so finding it shows that the search ignores case; "sensor-a"
    // does not contain the text and is left out.
    list.set_search("SENSOR-B");
    list.set_limit(10);
    api::ListDeviceProfilesResponse found;
    ASSERT_TRUE(profiles_->List(Authorized().get(), list, &found).ok());
    ASSERT_EQ(found.result_size(), 1);
    EXPECT_EQ(found.result(0).id(), otherId);
    api::ListDevicesRequest devices;
    devices.set_application_id(appId_);
    devices.set_device_profile_id(profileId_);
    // Limit 0 asks for the total alone. Of the two profiles this one is used by the fixture's
    // device, which makes the count 1.
    devices.set_limit(0);
    api::ListDevicesResponse count;
    ASSERT_TRUE(devices_->List(Authorized().get(), devices, &count).ok());
    EXPECT_EQ(count.total_count(), 1u);
    EXPECT_EQ(count.result_size(), 0);
}

// The delay of ten minutes is not waited out. The test sees the call held in the server, cancels
// it from outside and expects CANCELLED at both ends. The call needs a thread of its own because
// the stub blocks until it has an answer.
TEST_F(StandInTest, InjectedDelayReachesTheCaller) {
    standIn_.injectDelay("/api.DeviceService/Get", std::chrono::minutes(10));
    api::GetDeviceRequest get;
    get.set_dev_eui(kDevEui);
    // Kept outside the thread, since TryCancel() is called on it from the test's thread while the
    // call is running.
    auto ctx = Authorized();
    // Read here while the other thread may be writing it, hence atomic. status is a plain object
    // and is therefore read after join().
    std::atomic<bool> returned{false};
    Status status;
    std::thread caller([&] {
        api::GetDeviceResponse resp;
        status = devices_->Get(ctx.get(), get, &resp);
        returned = true;
    });
    // The call reaches the server and is held there: the caller still waits.
    const bool held = qim::testing::waitFor([&] {
        const auto calls = standIn_.calls("/api.DeviceService/Get");
        // An entry that is present but not completed means that the request has arrived and is
        // still waiting for its answer.
        return calls.size() == 1 && !calls[0].completed;
    });
    // Not fatal on purpose: leaving the test here would destroy a thread that is still joinable,
    // which ends the process through std::terminate. The test has to get as far as the cancel and
    // the join.
    EXPECT_TRUE(held);
    EXPECT_FALSE(returned.load());
    // The caller gives up; the server side notices and ends the call.
    ctx->TryCancel();
    caller.join();
    EXPECT_EQ(status.error_code(), StatusCode::CANCELLED);
    // The server learns of the cancellation some time after the caller has returned, so the
    // journal is polled instead of read once.
    EXPECT_TRUE(qim::testing::waitFor([&] {
        const auto calls = standIn_.calls("/api.DeviceService/Get");
        return calls.size() == 1 && calls[0].completed && calls[0].status == StatusCode::CANCELLED;
    })) << standIn_.calls("/api.DeviceService/Get").size();

    // Without this the next Get would be held for ten minutes as well.
    standIn_.clearInjections();
    api::GetDeviceResponse resp;
    EXPECT_TRUE(devices_->Get(Authorized().get(), get, &resp).ok());
}

// stop() has to end a call that is being held instead of waiting out its delay; otherwise the join
// would take ten minutes. The check asks only for a failed status, so the code the caller sees is
// left open.
TEST_F(StandInTest, StopEndsADelayedCall) {
    standIn_.injectDelay("/api.DeviceService/Get", std::chrono::minutes(10));
    Status status;
    std::thread caller([&] {
        api::GetDeviceRequest get;
        get.set_dev_eui(kDevEui);
        api::GetDeviceResponse resp;
        status = devices_->Get(Authorized().get(), get, &resp);
    });
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn_.callCount("/api.DeviceService/Get") == 1; }));
    standIn_.stop();
    caller.join();
    EXPECT_FALSE(status.ok());
}

// The injection has no count, so it would refuse the second List too; that one succeeding shows
// that reset() removed it. The second call goes through the same stub with the same token, so the
// server keeps running and the token survives a reset.
TEST_F(StandInTest, ResetEmptiesStateJournalAndInjections) {
    standIn_.injectStatus("/api.TenantService/List", StatusCode::INTERNAL, "x");
    api::ListTenantsResponse resp;
    EXPECT_FALSE(tenants_->List(Authorized().get(), api::ListTenantsRequest(), &resp).ok());
    standIn_.reset();
    // Looked at before the next List, which adds an entry of its own.
    EXPECT_TRUE(standIn_.journal().empty());
    EXPECT_TRUE(standIn_.devices().empty());
    ASSERT_TRUE(tenants_->List(Authorized().get(), api::ListTenantsRequest(), &resp).ok());
    // The fixture's tenant is gone as well. A test that continues after reset() has to seed its
    // own objects.
    EXPECT_EQ(resp.total_count(), 0u);
}

// Get names its device in a top-level field, Enqueue inside queue_item, and an injection for one
// device has to find the id in both places. The second injection also writes the EUI in upper
// case. Neither has a count, so both last for the whole test.
TEST_F(StandInTest, RefusalsForOneDeviceNamedInsideTheRequest) {
    api::Device other;
    other.set_dev_eui(kOtherEui);
    other.set_application_id(appId_);
    other.set_device_profile_id(profileId_);
    standIn_.addDevice(other);
    standIn_.injectStatusFor("/api.DeviceService/Get", kOtherEui, StatusCode::INTERNAL, "broken row");
    standIn_.injectStatusFor("/api.DeviceService/Enqueue", "A1B2C3D4E5F60718", StatusCode::UNAVAILABLE,
                             "queue down");

    // Returns the status code alone, so that the checks below read as a table of device and
    // outcome.
    const auto get = [&](const char* eui) {
        api::GetDeviceRequest req;
        req.set_dev_eui(eui);
        api::GetDeviceResponse resp;
        return devices_->Get(Authorized().get(), req, &resp).error_code();
    };
    const auto enqueue = [&](const char* eui) {
        api::EnqueueDeviceQueueItemRequest req;
        req.mutable_queue_item()->set_dev_eui(eui);
        req.mutable_queue_item()->set_f_port(10);
        api::EnqueueDeviceQueueItemResponse resp;
        return devices_->Enqueue(Authorized().get(), req, &resp).error_code();
    };
    EXPECT_EQ(get(kDevEui), StatusCode::OK);
    EXPECT_EQ(get(kOtherEui), StatusCode::INTERNAL);
    EXPECT_EQ(enqueue(kDevEui), StatusCode::OK);
    EXPECT_EQ(enqueue(kOtherEui), StatusCode::UNAVAILABLE);
    // The refused Enqueue left nothing in its device's queue, while the accepted one added its
    // item.
    EXPECT_EQ(standIn_.queue(kOtherEui).size(), 0u);
    EXPECT_EQ(standIn_.queue(kDevEui).size(), 1u);
}

// addDevices() numbers the devices upwards from the given EUI and returns their DevEUIs in that
// order. A thousand devices take the offsets 0 to 999, and 999 is 0x3e7, so the last EUI ends in
// 03e7.
TEST_F(StandInTest, SeedsAThousandDevicesWithTheirKeys) {
    const auto devEuis = standIn_.addDevices(appId_, profileId_, 1000, 0x70b3d57ed0000000ULL);
    ASSERT_EQ(devEuis.size(), 1000u);
    EXPECT_EQ(devEuis.front(), "70b3d57ed0000000");
    EXPECT_EQ(devEuis.back(), "70b3d57ed00003e7");

    api::ListDevicesRequest list;
    list.set_application_id(appId_);
    list.set_limit(100);
    // Of 1001 devices, offset 900 leaves 101, so the limit of 100 is what cuts this page.
    list.set_offset(900);
    api::ListDevicesResponse listed;
    ASSERT_TRUE(devices_->List(Authorized().get(), list, &listed).ok());
    EXPECT_EQ(listed.total_count(), 1001u);  // with the device of the fixture
    EXPECT_EQ(listed.result_size(), 100);

    api::GetDeviceKeysRequest keysReq;
    keysReq.set_dev_eui(devEuis[500]);
    api::GetDeviceKeysResponse keys;
    ASSERT_TRUE(devices_->GetKeys(Authorized().get(), keysReq, &keys).ok());
    // Offset 500 is 0x1f4, so the DevEUI ends in 01f4. The seeded key is that DevEUI written
    // twice, which gives the 32 digits of a key and lets a test work out any device's key from its
    // EUI.
    EXPECT_EQ(keys.device_keys().nwk_key(), "70b3d57ed00001f470b3d57ed00001f4");
    api::GetDeviceRequest getReq;
    getReq.set_dev_eui(devEuis[500]);
    api::GetDeviceResponse device;
    ASSERT_TRUE(devices_->Get(Authorized().get(), getReq, &device).ok());
    EXPECT_EQ(device.device().device_profile_id(), profileId_);
    // No JoinEUI was passed to addDevices(), so the device has the zero EUI.
    EXPECT_EQ(device.device().join_eui(), "0000000000000000");
    EXPECT_EQ(device.device().tags().at("LOCATION"), "seeded");
}

// An activation given with Activate is answered by GetActivation as it was given, and goes with its device.
TEST_F(StandInTest, AnActivationIsKeptUntilItsDeviceIsDeleted) {
    api::ActivateDeviceRequest activate;
    // Points into activate, which owns the message. It stays valid for the comparison below
    // because activate is not changed after it is filled.
    auto* given = activate.mutable_device_activation();
    given->set_dev_eui(kDevEui);
    given->set_dev_addr("01020304");
    // Each key is 32 hex digits, or 16 bytes. The two use different digits, and the counters below
    // different numbers, so that fields mixed up on the way would show.
    given->set_app_s_key(std::string(32, '1'));
    given->set_nwk_s_enc_key(std::string(32, '2'));
    given->set_f_cnt_up(41);
    given->set_n_f_cnt_down(7);
    Empty empty;
    ASSERT_TRUE(devices_->Activate(Authorized().get(), activate, &empty).ok());
    api::GetDeviceActivationRequest get;
    get.set_dev_eui(kDevEui);
    api::GetDeviceActivationResponse answer;
    ASSERT_TRUE(devices_->GetActivation(Authorized().get(), get, &answer).ok());
    // Compares the whole message, so a field that was dropped or filled in by the server fails the
    // test, not just a wrong value in the fields set above.
    EXPECT_TRUE(MessageDifferencer::Equals(answer.device_activation(), *given))
        << answer.device_activation().DebugString();
    ASSERT_TRUE(standIn_.deviceActivation(kDevEui));
    EXPECT_EQ(standIn_.deviceActivation(kDevEui)->f_cnt_up(), 41u);

    // Left without an activation message, which is a malformed request. The copy below has one,
    // but for a device that does not exist, and so gets a different code.
    api::ActivateDeviceRequest missing;
    EXPECT_EQ(devices_->Activate(Authorized().get(), missing, &empty).error_code(),
              StatusCode::INVALID_ARGUMENT);
    // A copy, so changing its DevEUI leaves the request that given points into as it was.
    api::ActivateDeviceRequest unknown = activate;
    unknown.mutable_device_activation()->set_dev_eui("00000000000000ee");
    EXPECT_EQ(devices_->Activate(Authorized().get(), unknown, &empty).error_code(), StatusCode::NOT_FOUND);

    api::DeleteDeviceRequest remove;
    remove.set_dev_eui(kDevEui);
    ASSERT_TRUE(devices_->Delete(Authorized().get(), remove, &empty).ok());
    EXPECT_FALSE(standIn_.deviceActivation(kDevEui));
}
}  // namespace

// ChirpStack keeps a device created or updated without a JoinEUI with the zero EUI, never an empty text.
TEST_F(StandInTest, ADeviceWithoutJoinEuiHasTheZeroEui) {
    Empty empty;
    // join_eui is left unset here, and the update below reuses this message, so both ways of
    // writing a device are tried without one.
    api::CreateDeviceRequest create;
    create.mutable_device()->set_dev_eui(kOtherEui);
    create.mutable_device()->set_name("second");
    create.mutable_device()->set_application_id(appId_);
    create.mutable_device()->set_device_profile_id(profileId_);
    ASSERT_TRUE(devices_->Create(Authorized().get(), create, &empty).ok());
    api::UpdateDeviceRequest update;
    *update.mutable_device() = create.device();
    // Sends the same content to the fixture's device. After this kOtherEui stands for the create
    // path and kDevEui for the update path, and the loop checks both.
    update.mutable_device()->set_dev_eui(kDevEui);
    ASSERT_TRUE(devices_->Update(Authorized().get(), update, &empty).ok());
    for (const char* eui : {kOtherEui, kDevEui}) {
        SCOPED_TRACE(eui);
        api::GetDeviceRequest get;
        get.set_dev_eui(eui);
        api::GetDeviceResponse got;
        ASSERT_TRUE(devices_->Get(Authorized().get(), get, &got).ok());
        // Eight zero bytes as 16 hex digits; a caller can parse the field as an EUI without a
        // special case for empty text.
        EXPECT_EQ(got.device().join_eui(), "0000000000000000");
    }
}

// An OTAA join, as ChirpStack makes it: the JoinEUI of the request and a session, the update time kept.
TEST_F(StandInTest, AJoinSetsTheJoinEuiAndKeepsTheUpdateTime) {
    api::GetDeviceRequest get;
    get.set_dev_eui(kDevEui);
    api::GetDeviceResponse before;
    // Read before the join, to have the update time that must not move.
    ASSERT_TRUE(devices_->Get(Authorized().get(), get, &before).ok());
    // Joins through a direct call, since it is the device's doing and not an API caller's. The
    // JoinEUI is passed in upper case and is expected back in lower case, so it is normalised
    // before it is stored.
    standIn_.joinDevice(kDevEui, "70B3D57ED00000AA", "01020304");
    api::GetDeviceResponse after;
    ASSERT_TRUE(devices_->Get(Authorized().get(), get, &after).ok());
    EXPECT_EQ(after.device().join_eui(), "70b3d57ed00000aa");
    EXPECT_EQ(after.updated_at().seconds(), before.updated_at().seconds());
    // The join follows within moments of the first Get, so the seconds could agree even if the
    // time had been rewritten; the nanoseconds would give that away.
    EXPECT_EQ(after.updated_at().nanos(), before.updated_at().nanos());
    api::GetDeviceActivationRequest activationReq;
    activationReq.set_dev_eui(kDevEui);
    api::GetDeviceActivationResponse activation;
    // The session made by a join is read with the same RPC as one given with Activate.
    ASSERT_TRUE(devices_->GetActivation(Authorized().get(), activationReq, &activation).ok());
    EXPECT_EQ(activation.device_activation().dev_addr(), "01020304");
    // A malformed JoinEUI is reported to the calling test as an exception, since there is no RPC
    // status to carry it.
    EXPECT_THROW(standIn_.joinDevice(kDevEui, "not an EUI", "01020304"), std::invalid_argument);
}
