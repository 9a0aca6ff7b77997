#pragma once
// Optional screen features: each is on only when the build compiled it in
// and its environment variable holds an "on" value.
#include <map>
#include <optional>
#include <string>

namespace app::FeatureFlags {

// Fixed by the build (CORVANE_JUDGED_PANEL_COMPILED_IN); off in the shipped
// configuration.
extern const bool isCompiledIn;

// "1", "true", "yes" or "on" in any letter case, after trimming spaces and
// tabs (not line ends) from both ends; anything else, or nothing, is off.
bool isOn(const std::optional<std::string>& value);

bool judgedPanelEnabled(bool compiledIn, const std::map<std::string, std::string>& environment);

// The judged comparison panel of the Score step, read from the process
// environment at each call.
bool judgedPanel();

}  // namespace app::FeatureFlags
