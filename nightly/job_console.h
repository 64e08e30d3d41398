// SPDX-License-Identifier: MIT
// The job's words on standard error go out as the tool's do, through the
// tool's own layer: the same console handling and the same reasons.
#pragma once

#include "platform.h"

#include <string>
#include <string_view>

namespace userlist::job {

inline void print_as_tool(void*, std::string_view text) {
    const platform& p = native_platform();
    p.print(p.ctx, channel::err, text);
}

inline std::string reason_as_tool(void*, int error) {
    const platform& p = native_platform();
    return p.reason(p.ctx, error);
}

} // namespace userlist::job
