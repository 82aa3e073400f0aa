#pragma once
// The improvement programme in the running program: a dictation's sample,
// the corrections auto-learn found, and the uploader started by the cloud
// start-up.

#include "actions/ports.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

// Installs the uploader's start and the queue's removal in the cloud
// client's hooks (before `quib_cloud::init`).
void install_improvement_hooks();

// A finished dictation handed to the improvement programme.
void capture_improvement_sample(const platform::shell::AppHandle& app, const actions::ImprovementSample& sample,
                                const actions::FocusedApp& context);

}  // namespace velto::app
