// Text that comes from a device (log lines, file and image names) on its way to a terminal:
// control characters are shown, never obeyed.
#pragma once

#include <string>
#include <string_view>

#include "toc/toc_types.h"

namespace tesk {

// Control characters but the tab shown as \xNN.
std::string Visible(std::string_view s);
// The same for one line of text: carriage returns and line feeds are left out.
std::string VisibleLine(std::string_view s);
// A descriptor's 8-bit name, read no further than its field.
std::string ImageName(const ImageDescriptor& id);

}  // namespace tesk
