#pragma once
// The engine threads' queues: the program's one thread channel.

#include "utils/channel.hpp"

namespace velto::engine_supervisor {

template <class T>
using Channel = utils::Channel<T>;

}  // namespace velto::engine_supervisor
