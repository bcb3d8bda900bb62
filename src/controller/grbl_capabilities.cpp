/*
 * Answers the capability queries from the stored fields alone, taking override values seen in a
 * status report as stronger evidence than the version number.
 */
#include "controller/grbl_capabilities.hpp"

namespace {

bool VersionKnown(const GrblCapabilities& caps) {
    return caps.version_major >= 0 && caps.version_minor >= 0;
}

// GRBL 1.1 introduced the realtime override commands.
bool AtLeast11(const GrblCapabilities& caps) {
    return caps.version_major > 1 || (caps.version_major == 1 && caps.version_minor >= 1);
}

}  // namespace

int GrblCapabilities::FeedOverride() const {
    if (overrides_reported) return CapabilitySupport::Supported;
    if (!VersionKnown(*this)) return CapabilitySupport::Unknown;
    return AtLeast11(*this) ? CapabilitySupport::Supported : CapabilitySupport::Unsupported;
}

int GrblCapabilities::RealtimeOverrides() const { return FeedOverride(); }

int GrblCapabilities::SpindleOverride() const {
    // Reported overrides replace the version check here too, yet the spindle answer still depends
    // on the option line below.
    if (!overrides_reported) {
        if (!VersionKnown(*this)) return CapabilitySupport::Unknown;
        if (!AtLeast11(*this)) return CapabilitySupport::Unsupported;
    }
    // Until an option line arrives, variable_spindle holds just its default, so the answer stays
    // Unknown.
    if (!options_reported) return CapabilitySupport::Unknown;
    return variable_spindle ? CapabilitySupport::Supported : CapabilitySupport::Unsupported;
}
