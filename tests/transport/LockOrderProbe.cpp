// Not built: scripts/thread-safety compiles it and expects clang to refuse it, which shows
// that the lock order declared beside the transport's locks (ACQUIRED_BEFORE) is checked.
// Each function takes two of those locks the wrong way round.
#include "transport/ConnectionTable.h"
#include "transport/IoLoop.h"

void DoomedBeforeTheConnectionsMutex(ipcserver::stConn& conn) {
    ovx::CMutexLockUtil doomed(&conn.pLoop->mutexDoomed);
    ipcserver::CSpinLock lock(&conn.mutex);
}
