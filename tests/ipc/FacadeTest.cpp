// The facade, the process-wide singletons and the results without a broker.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "IpcCoreFixture.h"

namespace {

using ipctest::IpcCoreTest;
using ipctest::TrackedClient;

// Must come before any facade in this process: ctest runs each test in its own process,
// a plain run of the binary runs this file's tests first unless shuffled.
TEST(IpcNoFacade, BroadcastBeforeAnyFacadeDoesNothing) {
    // A facade still registered at this point would make the null checks below fail for a reason
    // unrelated to the broadcast, so the test is skipped instead.
    if (CSingleton<CIpc>::GetInstance() != nullptr) {
        GTEST_SKIP() << "a facade was constructed earlier in this process";
    }
    ASSERT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    // The call is static, so it runs with no facade object at all. It has to find the empty slot
    // by itself and return without building a broker, which is why both slots are read again
    // afterwards.
    CIpc::BroadcastIpcMsg("type", "data");
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CIpc>::GetInstance(), nullptr);
}

// The reference count runs 0, 1, 2, 1, 0 and then 1, 0 for the third facade. The broker's address
// stays the same as long as the count is above zero, so comparing with the first pointer shows
// that the second facade only added a reference.
TEST(IpcFacadeLifecycle, FacadesShareOneBrokerAndTheLastDeletesIt) {
    ASSERT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    auto* first = new CIpc();
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    ASSERT_NE(broker, nullptr);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 1);
    EXPECT_EQ(CSingleton<CIpc>::GetInstance(), first);

    auto* second = new CIpc();
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), broker);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 2);
    EXPECT_EQ(CSingleton<CIpc>::GetInstance(), second) << "the newest facade is the instance";

    // Destroying either keeps the broker for the other.
    delete first;
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), broker);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 1);
    // The surviving facade is put to work, not just inspected: start, register, unregister and
    // stop must still succeed through it although the facade that first created the broker has
    // been deleted.
    fakeipc::Reset();
    ASSERT_TRUE(second->StartIPCServer());
    // Declared before the client, because the client's destructor writes to this flag when the
    // test's scope ends.
    bool destroyed = false;
    TrackedClient client(&destroyed);
    client.m_strName = "in-process";
    EXPECT_TRUE(second->RegVirtualClient(&client));
    EXPECT_FALSE(second->IsClientEmpty());
    second->UnRegVirtualClient(&client);
    EXPECT_TRUE(second->IsClientEmpty());
    EXPECT_TRUE(second->StopIPCServer());

    delete second;
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 0);
    // The client is still in scope here, so its own destructor has not run yet; a true flag could
    // only come from someone deleting it through the broker.
    EXPECT_FALSE(destroyed) << "the broker never deletes an in-process client";

    // A later facade makes a fresh broker that is not started.
    auto* third = new CIpc();
    ASSERT_NE(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 1);
    EXPECT_TRUE(BrokerAccess::StopFlag(CSingleton<CIpcPrivate>::GetInstance()).load());
    EXPECT_FALSE(CSingleton<CIpcPrivate>::GetInstance()->isRunning());
    delete third;
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
}

TEST(IpcFacadeLifecycle, RemoveInstanceWithCountZeroDeletesAndWithoutBrokerDoesNothing) {
    // The count is 0 at this point and must stay 0: a removal with nothing to remove may not push
    // it to -1, or later references would be counted from the wrong base.
    CSingleton<CIpcPrivate>::RemoveInstance();  // no broker: nothing happens
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 0);

    // A broker registers itself while its base part is built, before any count.
    CIpcPrivate* broker = new CIpcPrivate();
    ASSERT_EQ(CSingleton<CIpcPrivate>::GetInstance(), broker);
    ASSERT_EQ(CSingleton<CIpcPrivate>::m_nRef, 0);
    // The object was made with plain new, so it fills the slot but holds no reference. Removal has
    // to delete it at count 0 and leave the count there, not treat it as the step from 1 to 0.
    CSingleton<CIpcPrivate>::RemoveInstance();
    EXPECT_EQ(CSingleton<CIpcPrivate>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CIpcPrivate>::m_nRef, 0);
}

// Objects register themselves, at their own address, from the base constructor.
TEST(IpcFacadeLifecycle, ObjectsRegisterThemselvesWhileBeingBuilt) {
    {
        // The inner scope ends the monitor's life before the next check, which shows that
        // destruction empties the slot again. The slot holds a CMonitor pointer, hence the cast to
        // the base for the comparison.
        ipctest::RecordingMonitor monitor(true);
        EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), static_cast<CMonitor*>(&monitor));
    }
    EXPECT_EQ(CSingleton<CMonitor>::GetInstance(), nullptr);
    CIpc ipc;
    EXPECT_EQ(CSingleton<CIpc>::GetInstance(), &ipc);
}

// A type whose construction fails after it registered itself.
class CFailingThing : public CSingleton<CFailingThing> {
  public:
    // By the time this body throws, the CSingleton base is complete. C++ then runs the base
    // destructor but not the one of CFailingThing, so a derived destructor can't be relied on to
    // clear the slot.
    CFailingThing() { throw std::runtime_error("construction failed"); }
};

TEST(IpcFacadeLifecycle, FailedCreationLeavesSlotEmptyAndCountsNothing) {
    // The exception must reach the caller with its type intact, and the reference may be counted
    // only once construction has succeeded; otherwise the count would stand at 1 over an empty
    // slot.
    EXPECT_THROW(CSingleton<CFailingThing>::NewInstance(), std::runtime_error);
    EXPECT_EQ(CSingleton<CFailingThing>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CFailingThing>::m_nRef, 0);
}

// Ownership follows m_bRealClient. The heap object marked as real must be deleted together with
// the broker, while the one on the stack must be left alone, since deleting it would be undefined
// behaviour.
TEST(IpcFacadeLifecycle, DestroyingTheBrokerDeletesClientProcessObjectsOnly) {
    auto* ipc = new CIpc();
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    bool realDestroyed = false;
    bool virtualDestroyed = false;
    auto* real = new TrackedClient(&realDestroyed);
    real->m_bRealClient = true;
    real->m_pHandle = reinterpret_cast<void*>(0x1);
    TrackedClient virtualClient(&virtualDestroyed);
    {
        // The records are written straight into the list, so the exclusive lock and the change
        // notice are the test's duty. The block ends before the facade is deleted, because the
        // lock lives inside the broker that goes with it.
        ovx::CWriteLockUtil lock(&BrokerAccess::ClientLock(broker));
        stIpcClientInfo info;
        info.pClient = real;
        // push_back copies the record, so the same variable can be pointed at the second client
        // and added again.
        BrokerAccess::Clients(broker).push_back(info);
        info.pClient = &virtualClient;
        BrokerAccess::Clients(broker).push_back(info);
        broker->ClientRecordsChanged();
    }
    delete ipc;
    EXPECT_TRUE(realDestroyed);
    EXPECT_FALSE(virtualDestroyed);
}

// Every facade operation once the broker is gone, with the result it must give.
TEST_F(IpcCoreTest, EveryOperationWithoutBrokerGivesItsNeutralResult) {
    // The fixture's facade holds the one reference, so this removal takes the count from 1 to 0
    // and deletes the broker while the facade object itself lives on.
    CSingleton<CIpcPrivate>::RemoveInstance();
    ASSERT_EQ(Broker(), nullptr);
    CIpcClientPriIntf client;
    const std::set<std::string> types = {"t"};
    struct Case {
        const char* name;
        std::function<bool()> call;
        bool expected;
    };
    // Operations that return nothing are wrapped to return true. For them the row proves only that
    // the call comes back and, through the loop's second check, that no broker appeared.
    const std::vector<Case> cases = {
        {"StartIPCServer", [&] { return Ipc().StartIPCServer(); }, false},
        {"StopIPCServer", [&] { return Ipc().StopIPCServer(); }, false},
        {"IsClientEmpty", [&] { return Ipc().IsClientEmpty(); }, true},
        {"WriteToClient queued", [&] { return Ipc().WriteToClient("s", "t", "ty", "d"); }, false},
        {"WriteToClient direct", [&] { return Ipc().WriteToClient("s", "t", "raw"); }, false},
        {"RegVirtualClient", [&] { return Ipc().RegVirtualClient(&client); }, false},
        {"RegClientMsg", [&] { return Ipc().RegClientMsg(&client, types, {}, true, false); },
         false},
        {"SendIpcMsg raw",
         [&] {
             Ipc().SendIpcMsg("s", "raw");
             return true;
         },
         true},
        {"SendIpcMsg typed",
         [&] {
             Ipc().SendIpcMsg("s", "ty", "d");
             return true;
         },
         true},
        {"BroadcastIpcMsg",
         [&] {
             CIpc::BroadcastIpcMsg("ty", "d");
             return true;
         },
         true},
        {"UnRegVirtualClient",
         [&] {
             Ipc().UnRegVirtualClient(&client);
             return true;
         },
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // Checked after each row, which also guarantees that the next row really runs without a
        // broker.
        EXPECT_EQ(Broker(), nullptr) << c.name << " must not create a broker";
    }
    EXPECT_TRUE(fakeipc::State().vecCalls.empty()) << "no transport call without a broker";
}

TEST_F(IpcCoreTest, BroadcastPublishesWithEmptySender) {
    // The broker is not started in this test, so no worker takes the message and it can be
    // examined in the queue.
    CIpc::BroadcastIpcMsg("status", "payload");
    // Held until the end of the test, because msg refers to an element inside the queue.
    ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(Broker()));
    ASSERT_EQ(BrokerAccess::SendQueue(Broker()).size(), 1u);
    const stIpcClientMsg& msg = BrokerAccess::SendQueue(Broker()).front();
    EXPECT_EQ(msg.msgInfo.strSender, "");
    EXPECT_EQ(msg.msgInfo.strType, "status");
    EXPECT_EQ(msg.msgInfo.strData, "payload");
    EXPECT_TRUE(msg.bSkipQpsLimit);
}

}  // namespace
