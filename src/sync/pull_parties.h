#pragma once

// The name key by which the write-back matches Pellora's party and account names with
// Tally's ledgers: "ABC Private Limited", "A.B.C. Pvt. Ltd." and "abc pvt ltd" share one.

#include <QString>

namespace fenbridge {

class PullParties {
public:
    // Lower case, "private"/"limited" as "pvt"/"ltd", only letters and digits kept; a name
    // with none of those keys as itself, trimmed.
    static QString key(const QString &name);
};

} // namespace fenbridge
