// Reconnect delays: 0.1 s, doubling after each failed attempt, never above the bound;
// back to 0.1 s once a connection is up.
#pragma once

#include <algorithm>

namespace bridge {

class CBackoff {
  public:
    explicit CBackoff(double dMaxSec) : m_dMaxSec(std::max(dMaxSec, kFirstSec)) {}
    // The delay before the next attempt, in seconds; the one after it is twice as long.
    double Next() {
        const double delay = m_dNextSec;
        m_dNextSec = std::min(m_dNextSec * 2, m_dMaxSec);
        return delay;
    }
    void Reset() { m_dNextSec = kFirstSec; }

  private:
    static constexpr double kFirstSec = 0.1;
    double m_dMaxSec;
    double m_dNextSec = kFirstSec;
};

}  // namespace bridge
