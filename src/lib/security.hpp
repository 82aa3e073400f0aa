#pragma once
// The pages' security configuration: the content security policy of the
// embedded pages and which window may call which core or plugin command.
//
// Program commands are not covered by the authority: both windows may call
// every one of them. The windows are "main" and "recording_overlay".

#include "platform/shell/assets.hpp"
#include "platform/shell/ipc.hpp"
#include "plugins/scope.hpp"

namespace velto::app {

// The shipped policy; "style-src" is exempt from the script-hash completion.
platform::shell::ContentSecurityPolicy content_security_policy();
// The policy of a development build (pages from the development server).
platform::shell::ContentSecurityPolicy development_security_policy();

// The resolved grants of the two windows' capabilities.
platform::shell::CommandAuthority command_authority();
// The plugins' global scopes: the file system only inside the application
// data folder, the opener for mailto:, tel:, http: and https: addresses.
plugins::GlobalScopes plugin_scopes();

}  // namespace velto::app
