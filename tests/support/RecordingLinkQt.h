// QTest prints a recorded call that fails a comparison through this; QTest
// finds it beside the type.
#pragma once

#include "RecordingLink.h"

#include <QtTest>

namespace recording {

inline char* toString(const Call& call) {
  return QTest::toString(QString::fromStdString(call.text()));
}

}  // namespace recording
