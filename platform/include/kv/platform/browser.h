// Opening a web link in the user's browser: the commands of $BROWSER when it is set
// (the convention many Unix programs follow), else GIO's default handler. Programs are
// started by argument vector, never through a shell, and let go of at once. The desktop
// shell's open_url and the window program use open_external_link; the headless shell runs the
// $BROWSER part so a test can play the browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"

namespace kv::platform {

// An http or https URL (scheme compared without case).
bool is_web_link(std::string_view url);

// The argument vectors $BROWSER asks for: ":"-separated commands, each split on white
// space, with every "%s" replaced by the link, or the link appended when none has
// "%s". Empty commands are skipped.
std::vector<std::vector<std::string>> browser_commands(std::string_view browser_variable, std::string_view url);

// Starts the first $BROWSER command that starts. nullopt when BROWSER is unset or
// empty; otherwise success or the text saying none could be started.
std::optional<Status> open_with_browser_variable(std::string_view url);

// $BROWSER, else GIO's default handler for the link. Web links only.
Status open_in_browser(std::string_view url);

// A link the page may open outside (web, mail, phone; the caller has checked which):
// web links as open_in_browser, the others by their GIO handlers. The agent's open_url
// and the window program's link clicks.
Status open_external_link(std::string_view url);

}  // namespace kv::platform
