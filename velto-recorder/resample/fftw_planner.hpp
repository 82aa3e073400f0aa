// FFTW's planner (plan creation and destruction) is not thread-safe; only
// executing a plan is. Every user of FFTW in the program takes this lock
// around fftwf_plan_* and fftwf_destroy_plan.
#pragma once

#include <mutex>

namespace velto::recorder {

std::mutex& fftw_planner_mutex() noexcept;

}  // namespace velto::recorder
