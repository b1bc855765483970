// A host program linked against the shared libzelvoIpc.so. It checks that the program and
// the library see one broker slot: the broker the library creates for the first facade is
// visible from the program, shared by every facade, and gone with the last one.
//
// Exit status 0 when every check held; each failed check is printed.

#include <cstdio>

#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++g_failures;
}

}  // namespace

int main() {
    Check(CSingleton<CIpcPrivate>::GetInstance() == nullptr, "no broker before any facade");

    auto* first = new CIpc();
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    Check(broker != nullptr, "the library's broker is visible from the program");
    auto* second = new CIpc();
    Check(CSingleton<CIpcPrivate>::GetInstance() == broker, "both facades share one broker");
    Check(CSingleton<CIpcPrivate>::m_nRef == 2, "two references counted");
    Check(CSingleton<CIpc>::GetInstance() == second, "the newest facade is the instance");
    Check(second->IsClientEmpty(), "a fresh broker has no client");

    delete first;
    Check(CSingleton<CIpcPrivate>::GetInstance() == broker, "one facade keeps the broker");
    Check(CSingleton<CIpcPrivate>::m_nRef == 1, "one reference left");
    delete second;
    Check(CSingleton<CIpcPrivate>::GetInstance() == nullptr, "the last facade deletes it");
    Check(CSingleton<CIpcPrivate>::m_nRef == 0, "no reference left");

    if (g_failures == 0) std::printf("host program: all checks passed\n");
    return g_failures == 0 ? 0 : 1;
}
