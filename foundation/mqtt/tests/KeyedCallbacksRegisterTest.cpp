/*
 * Pins down the contract of KeyedCallbacksRegister: add returns a handle, remove takes it back,
 * and selectMatching returns copies of the callbacks whose key a predicate accepts. The flags from
 * add and remove report when a key gains its first callback or loses its last. The tests run on
 * one thread and cover handles, order, reentrancy and the lifetime of stored callbacks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/mqtt/KeyedCallbacksRegister.h"

using qim::foundation::CallbacksRegister;
using qim::foundation::KeyedCallbacksRegister;

namespace {

using Register = KeyedCallbacksRegister<std::string, int>;

TEST(KeyedCallbacksRegister, WasEmptyAndBecameEmptyFollowTheKeysCallbacks) {
    Register reg;
    bool wasEmpty = false;
    void* a = reg.add(
        "k", [](int) {}, &wasEmpty);
    EXPECT_TRUE(wasEmpty);
    void* b = reg.add(
        "k", [](int) {}, &wasEmpty);
    EXPECT_FALSE(wasEmpty);
    EXPECT_NE(a, b);
    reg.add(
        "other", [](int) {}, &wasEmpty);
    EXPECT_TRUE(wasEmpty);

    // Starts as true, so the first check proves that remove writes false while b is still
    // registered.
    bool becameEmpty = true;
    EXPECT_EQ(reg.remove(a, &becameEmpty), std::optional<std::string>("k"));
    EXPECT_FALSE(becameEmpty);
    EXPECT_EQ(reg.remove(b, &becameEmpty), std::optional<std::string>("k"));
    EXPECT_TRUE(becameEmpty);

    // The emptied key stays, but counts as a key without callbacks: a new callback finds it empty.
    EXPECT_EQ(reg.keysWithCallbacks(), std::vector<std::string>{"other"});
    reg.add(
        "k", [](int) {}, &wasEmpty);
    EXPECT_TRUE(wasEmpty);
}

TEST(KeyedCallbacksRegister, RemovingAnUnknownHandleChangesNothing) {
    Register reg;
    int calls = 0;
    void* a = reg.add("k", [&calls](int) { ++calls; });
    // Its address serves as a handle the register never gave out.
    int notAHandle = 0;
    bool becameEmpty = false;
    EXPECT_EQ(reg.remove(&notAHandle, &becameEmpty), std::nullopt);
    EXPECT_FALSE(becameEmpty);
    ASSERT_TRUE(reg.remove(a));
    EXPECT_EQ(reg.remove(a), std::nullopt);  // already removed
    // The predicate accepts every key, so an empty result means no callback is left.
    EXPECT_TRUE(reg.selectMatching([](const std::string&) { return true; }).empty());
}

TEST(KeyedCallbacksRegister, SelectionIsByKeyOrderThenHandleOrderAndSkipsEmptyKeys) {
    Register reg;
    std::vector<std::string> calls;
    void* b1 = reg.add("b", [&calls](int v) { calls.push_back("b1:" + std::to_string(v)); });
    void* b2 = reg.add("b", [&calls](int v) { calls.push_back("b2:" + std::to_string(v)); });
    reg.add("a", [&calls](int v) { calls.push_back("a:" + std::to_string(v)); });
    void* gone = reg.add("c", [&calls](int) { calls.push_back("c"); });
    reg.remove(gone);
    reg.add("z", [&calls](int) { calls.push_back("z"); });

    std::vector<std::string> asked;
    // Records each key it is asked about; "z" is asked but refused, which separates being skipped
    // from being rejected.
    auto selected = reg.selectMatching([&asked](const std::string& key) {
        asked.push_back(key);
        return key != "z";
    });
    for (const auto& cb : selected) {
        cb(7);
    }
    // Within a key the order is that of the handles (heap addresses), whatever the insertion order.
    std::vector<std::string> wantB =
        b1 < b2 ? std::vector<std::string>{"b1:7", "b2:7"} : std::vector<std::string>{"b2:7", "b1:7"};
    std::vector<std::string> want{"a:7"};
    want.insert(want.end(), wantB.begin(), wantB.end());
    EXPECT_EQ(calls, want);
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "z"}));  // the emptied key "c" is not asked
}

TEST(KeyedCallbacksRegister, SelectedCopiesOutliveRemovalAndMayChangeTheRegister) {
    Register reg;
    int calls = 0;
    void* self = nullptr;
    // Captures self by reference because the handle exists only after add returns; the callback
    // reads it when it is called.
    self = reg.add("k", [&](int) {
        ++calls;
        // Removes the stored callback while its copy in selected is running, so the copy must not
        // depend on the stored one.
        reg.remove(self);  // would deadlock if called under the register's lock
        reg.add("k2", [](int) {});
    });
    auto selected = reg.selectMatching([](const std::string&) { return true; });
    ASSERT_EQ(selected.size(), 1u);
    selected[0](1);
    EXPECT_EQ(calls, 1);
    // "k" was emptied and "k2" added during the call, so only "k2" has a callback.
    EXPECT_EQ(reg.keysWithCallbacks(), std::vector<std::string>{"k2"});
}

TEST(KeyedCallbacksRegister, DestructionAndClearDestroyEveryStoredCallback) {
    auto token = std::make_shared<int>(0);
    {
        Register reg;
        reg.add("a", [token](int) {});
        reg.add("b", [token](int) {});
        // One owner is the test's own token and two are the copies captured by the stored
        // callbacks.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);

    Register reg;
    void* h = reg.add("a", [token](int) {});
    reg.clear();
    EXPECT_EQ(token.use_count(), 1);
    // After clear, an old handle is as unknown as one already removed.
    EXPECT_EQ(reg.remove(h), std::nullopt);
}

TEST(CallbacksRegister, IsTheKeyedRegisterOverTextKeys) {
    // Only the callback's parameter type is given; the keys are text.
    CallbacksRegister<const std::string&> reg;
    std::string got;
    bool wasEmpty = false;
    reg.add(
        "topic", [&got](const std::string& v) { got = v; }, &wasEmpty);
    EXPECT_TRUE(wasEmpty);
    // The returned vector lives until the loop ends, so its callbacks can be called in the body.
    for (const auto& cb : reg.selectMatching([](const std::string& k) { return k == "topic"; })) {
        cb("value");
    }
    EXPECT_EQ(got, "value");
}

}  // namespace
