/*
 * Supplies the sink interface's out-of-line destructor body.
 */
#include "velto-recorder/sink/sink.hpp"

namespace velto::recorder {
// Every derived sink's destructor calls this, so it must be defined.
RecordingSink::~RecordingSink() = default;
}
