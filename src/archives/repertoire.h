#pragma once

#include <QString>

// Where the backup producer writes its archives; fixed at build time
// (CMake cache variable TIDEWELL_ARCHIVE_DIR).
inline const QString REPERTOIRE_ARCHIVES = QStringLiteral(TIDEWELL_REPERTOIRE_ARCHIVES);
